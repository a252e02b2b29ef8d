#include "log_box.h"

namespace {
constexpr size_t TRIM_ABOVE = 9000; // a longer text loses its first 999 characters
constexpr size_t TRIM_CUT = 999;
constexpr size_t PIECE = 6500;      // the most that goes in at once
} // namespace

void Log_Trim(TextBox &box) {
    Text text = box.text();
    if (text.size() > TRIM_ABOVE) {
        text = text.substr(TRIM_CUT);
        box.set_text(text);
    }
    box.set_caret(static_cast<int>(text.size()));
}

void Log_Append(TextBox &box, const Text &text) {
    Text rest = text;
    while (rest.size() > PIECE) {
        Text piece = rest.substr(0, PIECE);
        rest = rest.substr(PIECE);
        Log_Trim(box);
        box.set_selected_text(piece);
        box.set_caret(static_cast<int>(box.text().size()));
    }
    Log_Trim(box);
    box.set_selected_text(rest);
    box.set_caret(static_cast<int>(box.text().size()));
}
