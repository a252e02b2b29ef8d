// The main window's behaviour: the load, every click, the timer's tick,
// the MAC key filter and DataDisp, over a Form and the library binding.
#ifndef KARVEL_SAMPLE_PELMO_H
#define KARVEL_SAMPLE_PELMO_H

#include <stdint.h>

#include "dll_karvel.h"
#include "form.h"

// The MAC key filter: the character the box takes for the one typed, or 0
// when it takes none.
char16_t Mac_Key_Filter(char16_t typed);

// Seconds between two readings of the day clock; a reading after midnight
// is a day later than one before it.
float Day_Clock_Elapsed(float start, float now);

class Pelmo {
public:
    Pelmo(Form &form, DLL_Karvel &dll) : form_(form), dll_(dll) {}

    void Form_Load();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Command5_Click();
    void Command6_Click();
    void Command7_Click();
    void Command8_Click();
    void Command9_Click();
    void Command10_Click();
    void Timer1_Timer();
    void DataDisp(int32_t Rdata, int32_t Status);

    // A click by the control's name ("Command6"); false for other names.
    bool Click(const char *name);
    int32_t walk_value() const { return WalkValue; }

private:
    Form &form_;
    DLL_Karvel &dll_;
    int32_t WalkValue = 0;

    void log(const Text &text);
    void log_part(const Text &text);
    void log_failure(int32_t rc);
    bool bind(Export which);
    Text text(const char *name) { return form_.text(name); }
    bool output_data(int32_t *data);
};

#endif
