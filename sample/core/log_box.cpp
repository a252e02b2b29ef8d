/*
 * Appends text at the end of a log box in pieces and drops the oldest characters once the box has
 * grown long. Helpers convert between CR LF and lone LF, for texts and for caret positions.
 */
#include "log_box.h"

namespace {
constexpr size_t TRIM_ABOVE = 9000; // a longer text loses its first 999 characters
constexpr size_t TRIM_CUT = 999;
constexpr size_t PIECE = 6500; // the most that goes in at once
} // namespace

Text Single_Breaks(const Text &text) {
    Text out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')) out += text[i];
    return out;
}

// Expects lone LFs; a CR already before one would be doubled.
Text Double_Breaks(const Text &widget_text) {
    Text out;
    for (char16_t c : widget_text) out += c == u'\n' ? Text(u"\r\n") : Text(1, c);
    return out;
}

// Takes one off for each CR LF wholly before the position: in "a\r\nb", 3 becomes 2.
int Single_Break_Position(const Text &text, int position) {
    int widget_position = position;
    for (int i = 0; i + 1 < position && i + 1 < static_cast<int>(text.size()); i++)
        if (text[static_cast<size_t>(i)] == u'\r' && text[static_cast<size_t>(i) + 1] == u'\n') widget_position--;
    return widget_position;
}

void Log_Trim(TextBox &box) {
    Text text = box.text();
    if (text.size() > TRIM_ABOVE) {
        text = text.substr(TRIM_CUT);
        box.set_text(text);
    }
    box.set_caret(static_cast<int>(text.size()));
}

void Log_Append(TextBox &box, const Text &text) {
    size_t start = 0;
    // The body runs once even for an empty text, which still trims the box and moves the caret.
    do {
        Log_Trim(box);
        box.set_selected_text(text.substr(start, PIECE));
        box.set_caret(static_cast<int>(box.text().size()));
        start += PIECE;
    } while (start < text.size());
}
