// The log routines of the window's log box: appends go in at the end, in
// pieces of at most 6500 characters, after the box is trimmed below 9001.
#ifndef KARVEL_SAMPLE_LOG_BOX_H
#define KARVEL_SAMPLE_LOG_BOX_H

#include "text.h"

// The three properties of a text box that the log routines use. Positions
// are character indexes; setting the caret empties the selection, and the
// selected text replaces the selection or goes in at the caret.
class TextBox {
public:
    virtual ~TextBox() = default;
    virtual Text text() const = 0;
    virtual void set_text(const Text &text) = 0;
    virtual void set_caret(int position) = 0;
    virtual void set_selected_text(const Text &text) = 0;
};

void Log_Trim(TextBox &box);
void Log_Append(TextBox &box, const Text &text);

#endif
