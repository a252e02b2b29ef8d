// A form of plain data for the sample program's handlers: control texts
// and colours by name, a log box with a caret and a selection, the timer.
#ifndef KARVEL_TESTS_SAMPLE_FAKE_FORM_H
#define KARVEL_TESTS_SAMPLE_FAKE_FORM_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "form.h"
#include "window_description.h"

class FakeTextBox : public TextBox {
public:
    Text value;
    int selection_start = 0, selection_length = 0;

    Text text() const override { return value; }
    void set_text(const Text &text) override {
        value = text;
        selection_start = selection_length = 0;
    }
    void set_caret(int position) override {
        selection_start = position;
        selection_length = 0;
    }
    void set_selected_text(const Text &text) override {
        value.replace(selection_start, selection_length, text);
        selection_start += static_cast<int>(text.size());
        selection_length = 0;
    }
    // The log as lines, without their CR LF.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all = To_Utf8(value);
        size_t start = 0;
        for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
            out.push_back(all.substr(start, end - start));
        if (start < all.size()) out.push_back(all.substr(start));
        return out;
    }
};

class FakeForm : public Form {
public:
    std::map<std::string, Text> texts;
    std::map<std::string, Color> colors;
    std::vector<Text> list_items;
    int list_index = -1;
    FakeTextBox log;
    int ticks_every = 0; // the interval of the ticks now, 0 for none
    // Called for each read of a text; may change what the read gives.
    std::function<void(const std::string &name, Text &text)> on_read;

    FakeForm() {
        const WindowDescription &d = Pelmo_Description();
        for (int i = 0; i < d.control_count; i++) {
            const Control &c = d.controls[i];
            if (c.kind != Kind::line && c.kind != Kind::timer) texts[Object_Name(c.name, c.index)] = c.caption;
        }
    }

    std::string utf8(const char *name, int index = -1) { return To_Utf8(texts[Object_Name(name, index)]); }

    Text text(const char *name, int index) override {
        std::string key = Object_Name(name, index);
        Text value = texts[key];
        if (on_read) on_read(key, value);
        return value;
    }
    void set_text(const char *name, int index, const Text &text) override { texts[Object_Name(name, index)] = text; }
    void set_back_color(const char *name, int index, Color color) override { colors[Object_Name(name, index)] = color; }
    void add_list_item(const char *, const Text &item) override { list_items.push_back(item); }
    void set_list_index(const char *, int item) override { list_index = item; }
    TextBox &log_box() override { return log; }

protected:
    void schedule_ticks(int milliseconds) override { ticks_every = milliseconds; }
};

inline Text U(const char *utf8) { return From_Utf8(utf8); }

#endif
