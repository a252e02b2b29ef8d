// The main window as data: every control with its name, kind, default
// caption or text, place and size in twips, written once for every
// front-end. 15 twips make one pixel at 96 dots per inch.
#ifndef KARVEL_SAMPLE_WINDOW_DESCRIPTION_H
#define KARVEL_SAMPLE_WINDOW_DESCRIPTION_H

#include <stdint.h>

#include <string>

#include "text.h"

enum class Kind { label, button, text_box, log_box, drop_down, line, timer };

struct Color {
    uint8_t red, green, blue;
    bool operator==(const Color &other) const { return red == other.red && green == other.green && blue == other.blue; }
};
constexpr Color RED = {255, 0, 0};
constexpr Color WHITE = {255, 255, 255};

struct Control {
    const char *name;
    int index; // member of a control array, or -1
    Kind kind;
    const char16_t *caption; // caption of a label or button, default text of a box
    // Place and size in twips. A line runs from (left, top) to
    // (left + width, top + height).
    int left, top, width, height;
    bool bold = false;
    bool locked = false; // readable and selectable, not editable
    bool hidden = false;
    int line_pixels = 1; // width of a line in pixels
};

// The name a front-end gives the control's widget: "Command1", and for a
// member of an array its index after an underscore, "Text10_8".
std::string Object_Name(const char *name, int index);

struct WindowDescription {
    const char16_t *caption;
    int client_width, client_height; // twips
    const char16_t *menu_caption;    // '&' before the access key
    const char16_t *quit_caption;
    const char16_t *log_font; // the log's font, its size in points
    double log_font_points;
    const Control *controls;
    int control_count;
};

const WindowDescription &Pelmo_Description();
const Control *Find_Control(const char *name, int index = -1);

// Pixels from twips at the screen's dots per inch, rounded to the nearest.
int Twips_To_Pixels(int twips, int dpi);

// A control's place and size in pixels; a line becomes a rectangle of its
// width, centred on its coordinates.
struct Pixel_Rect {
    int left, top, width, height;
};
Pixel_Rect Control_Pixels(const Control &control, int dpi);

// The width of a label that shows a caption measured at caption_pixels: it
// grows to its caption, and with its default caption it is at least as wide
// as it was drawn.
int Label_Width(const Control &label, const Text &caption, int caption_pixels, int dpi);

#endif
