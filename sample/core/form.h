// What the handlers need of the window: the controls by name (and index
// for array members), the log box and the timer. Each front-end implements
// it over its widgets; the tests over plain data.
#ifndef KARVEL_SAMPLE_FORM_H
#define KARVEL_SAMPLE_FORM_H

#include "log_box.h"
#include "text.h"
#include "window_description.h"

class Form {
public:
    virtual ~Form() = default;
    // The text of a box, the caption of a label or button.
    virtual Text text(const char *name, int index = -1) = 0;
    virtual void set_text(const char *name, int index, const Text &text) = 0;
    virtual void set_back_color(const char *name, int index, Color color) = 0;
    virtual void add_list_item(const char *name, const Text &item) = 0;
    virtual void set_list_index(const char *name, int item) = 0;
    virtual TextBox &log_box() = 0;

    void set_text(const char *name, const Text &text) { set_text(name, -1, text); }

    // Timer1: it ticks while enabled with an interval above 0; setting
    // either starts the countdown to the next tick again.
    bool timer_enabled() const { return timer_enabled_; }
    void set_timer_enabled(bool enabled) {
        timer_enabled_ = enabled;
        schedule_ticks(timer_enabled_ ? timer_interval_ : 0);
    }
    void set_timer_interval(int milliseconds) {
        timer_interval_ = milliseconds;
        schedule_ticks(timer_enabled_ ? timer_interval_ : 0);
    }

protected:
    // Ticks every interval from now on; none for 0.
    virtual void schedule_ticks(int milliseconds) = 0;

private:
    bool timer_enabled_ = false;
    int timer_interval_ = 0;
};

#endif
