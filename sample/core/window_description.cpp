/*
 * Describes the main window as a table of controls, with places and sizes in twips, and converts
 * these to pixels for a given resolution. Controls() fills the table through small helpers, one
 * for each common kind; Pelmo_Description() builds it once and shares it, and Find_Control()
 * searches it. The names and indexes are the keys by which the handlers reach the controls through
 * Form, so a change to one has to be made in both places. Index -1 marks a control that is not a
 * member of an array.
 */
#include "window_description.h"

#include <string.h>

#include <vector>

namespace {

Control Label(const char *name, int index, const char16_t *caption, int left, int top, int width, int height) {
    return {name, index, Kind::label, caption, left, top, width, height};
}
Control Heading(const char *name, const char16_t *caption, int left, int top, int width, int height) {
    Control c = Label(name, -1, caption, left, top, width, height);
    c.bold = true;
    return c;
}
Control Button(const char *name, const char16_t *caption, int left, int top, int width, int height) {
    return {name, -1, Kind::button, caption, left, top, width, height};
}
Control Box(const char *name, int index, const char16_t *text, int left, int top, int width, int height,
            bool locked = false) {
    Control c = {name, index, Kind::text_box, text, left, top, width, height};
    c.locked = locked;
    return c;
}
Control Line(const char *name, int index, int x1, int y1, int x2, int y2, int pixels = 1) {
    // Stores the end points as a corner and extents: (120, 120) to (3480, 120) gives width 3360
    // and height 0. Control_Pixels takes a height of 0 as the sign of a horizontal line, and the
    // second point must not lie left of or above the first.
    Control c = {name, index, Kind::line, u"", x1, y1, x2 - x1, y2 - y1};
    c.line_pixels = pixels;
    return c;
}

const char16_t *const IO_NAMES[] = {u"I/O1", u"I/O2", u"I/O3", u"I/O4", u"I/O5", u"I/O6", u"I/O7", u"---"};
const char16_t *const DIO_NAMES[] = {u"DIO1", u"DIO2", u"DIO3", u"DIO4", u"DIO5", u"DIO6", u"DIO7", u"---"};

// The two columns of eight rows below the received values, 360 twips apart.
void Add_Rows(std::vector<Control> &c) {
    for (int k = 0; k < 8; k++) {
        // Boxes sit 120 twips above their labels. Row 7 has its label at 2520 + 2520 = 5040 and
        // its box at 4920.
        int label_top = 2520 + 360 * k, box_top = 2400 + 360 * k;
        // The eighth row is a filler with a dash in its boxes and a narrower label; DataDisp
        // updates rows 0 to 6 alone.
        bool last = k == 7;
        c.push_back(Label("Label8", k, IO_NAMES[k], 3960, label_top, last ? 270 : 345, 180));
        // The left column takes the upper half of the Text10 array, 8 to 15, and the right column
        // 0 to 7. DataDisp relies on this split: status bits go left with Label14, data bits right
        // with Label15.
        c.push_back(Box("Text10", 8 + k, last ? u"-" : u"Text10", 4440, box_top, 255, 270, true));
        c.push_back(Label("Label14", k, u"-------", 4800, label_top, 630, 180));
        c.push_back(Label("Label12", k, DIO_NAMES[k], 5640, label_top, last ? 270 : 375, 180));
        c.push_back(Box("Text10", k, last ? u"-" : u"Text10", 6120, box_top, 255, 270, true));
        c.push_back(Label("Label15", k, u"---", 6480, label_top, 270, 180));
    }
}

std::vector<Control> Controls() {
    std::vector<Control> c;
    // Library start.
    c.push_back(Heading("Label7", u"ＤＬＬの使用開始", 240, 390, 1485, 195));
    c.push_back(Button("Command6", u"ＤＬＬ オープン", 1800, 300, 1575, 375));
    c.push_back(Line("Line5", -1, 120, 120, 3480, 120, 2));
    c.push_back(Line("Line6", -1, 120, 840, 3480, 840, 2));
    // Address area.
    c.push_back(Heading("Label1", u"ＩＰアドレス設定", 240, 960, 1365, 195));
    c.push_back(Label("Label2", -1, u"MACアドレス", 360, 1320, 975, 180));
    c.push_back(Box("Text4", -1, u"00-20-4A-E0-57-57", 1680, 1275, 1725, 270));
    c.push_back(Button("Command4", u"ＭＡＣアドレスからＩＰアドレスを探す", 240, 1680, 2895, 375));
    c.push_back(Label("Label4", 0, u"Pelmo のIPアドレス", 360, 2280, 1575, 180));
    c.push_back(Box("Text2", -1, u"192.168.1.10", 2040, 2205, 1335, 270));
    c.push_back(Button("Command3", u"新しいＩＰアドレスをセットする", 240, 2640, 2415, 375));
    c.push_back(Label("Label4", 1, u"新しいＩＰアドレス", 360, 3120, 1260, 180));
    c.push_back(Box("Text5", -1, u"192.168.1.200", 2040, 3120, 1335, 270));
    c.push_back(Label("Label4", 2, u"新しいネットマスク", 360, 3600, 1380, 180));
    // back() is the control just added, so this line has to stay directly below its push_back.
    c.back().hidden = true;
    c.push_back({"Combo1", -1, Kind::drop_down, u"", 1800, 3600, 1575, 300});
    c.back().hidden = true;
    c.push_back(Line("Line1", -1, 120, 4200, 3480, 4200, 2));
    // Port-number area.
    c.push_back(Button("Command8", u"ポート番号の確認", 240, 4320, 1575, 375));
    c.push_back(Label("Label10", -1, u"現在の番号", 1800, 4440, 900, 180));
    c.push_back(Box("Text14", -1, u"Text14", 2760, 4440, 735, 270));
    c.push_back(Button("Command7", u"ポート番号の指定", 240, 4800, 1575, 375));
    c.push_back(Label("Label11", -1, u"新しい番号", 1920, 4920, 840, 180));
    c.push_back(Box("Text15", -1, u"Text14", 2760, 4920, 735, 270));
    c.push_back(Line("Line2", 0, 120, 5400, 7080, 5400, 2));
    // Bottom row: the tests.
    c.push_back(Button("Command10", u"動作確認", 240, 5520, 1095, 375));
    c.push_back(Label("Label20", -1, u"間隔（秒）", 1440, 5640, 720, 180));
    c.push_back(Box("Text12", -1, u"0.5", 2280, 5640, 615, 270));
    c.push_back(Line("Line9", -1, 3600, 5640, 3600, 6000));
    c.push_back(Button("Command9", u"Speed TEST", 3840, 5520, 1095, 375));
    c.push_back(Box("Text7", -1, u"10", 5040, 5640, 615, 270));
    c.push_back(Label("Label18", -1, u"回", 5760, 5640, 180, 180));
    c.push_back(Box("Text11", -1, u"Text11", 6000, 5640, 615, 270));
    c.push_back(Label("Label19", -1, u"秒", 6720, 5640, 180, 180));
    // Has no place or size; it is listed so that the timer has an entry like the other controls.
    c.push_back({"Timer1", -1, Kind::timer, u"", 0, 0, 0, 0});
    // Input and output area.
    c.push_back(Line("Line3", -1, 3600, 0, 3600, 5280, 2));
    c.push_back(Button("Command2", u"Dv_Input：入出力の状態を確認する", 3720, 120, 3375, 375));
    c.push_back(Button("Command5", u"Dv_InOut：入出力の確認とリレーの制御", 3720, 600, 3375, 375));
    c.push_back(Button("Command1", u"Dv_Output：リレーを制御する", 3720, 1080, 2415, 375));
    c.push_back(Label("Label17", -1, u"送信データ", 6240, 1080, 855, 180));
    c.push_back(Box("Text1", -1, u"FF", 6240, 1320, 375, 270));
    c.push_back(Label("Label16", -1, u"Hex", 6720, 1440, 300, 180));
    c.push_back(Line("Line8", -1, 3720, 1680, 7080, 1680));
    c.push_back(Label("Label6", -1, u"受信ステータス", 3840, 1800, 1170, 180));
    c.push_back(Box("Text9", -1, u"Text9", 3960, 2040, 495, 270, true));
    c.push_back(Label("Label13", -1, u"Hex", 4560, 2160, 300, 180));
    c.push_back(Label("Label5", -1, u"受信データ", 5520, 1800, 855, 180));
    c.push_back(Box("Text8", -1, u"Text8", 5640, 2040, 495, 270, true));
    c.push_back(Label("Label9", -1, u"Hex", 6240, 2160, 300, 180));
    c.push_back(Line("Line7", -1, 3840, 2040, 3840, 5160));
    c.push_back(Line("Line4", -1, 5520, 2040, 5520, 5160));
    Add_Rows(c);
    // The log.
    c.push_back({"Text3", -1, Kind::log_box, u"", 7320, 120, 3735, 5775});
    return c;
}

} // namespace

// Gives each array member a name of its own: Text10 with index 3 becomes Text10_3, while an index
// of -1 leaves the name as it is.
std::string Object_Name(const char *name, int index) {
    return index < 0 ? std::string(name) : std::string(name) + "_" + std::to_string(index);
}

const WindowDescription &Pelmo_Description() {
    // Both statics are built at the first call and last until the program ends. The table must
    // come first, because the description keeps a pointer into it; being const it cannot grow, so
    // that pointer and those from Find_Control stay valid.
    static const std::vector<Control> controls = Controls();
    static const WindowDescription description = {
        u"KARVEL Sample Program Ver. 2.00",
        11220,
        6075,
        u"ファイル(&F)",
        u"終了(&X)",
        u"ＭＳ Ｐゴシック",
        9.75,
        controls.data(),
        static_cast<int>(controls.size()),
    };
    return description;
}

// Name and index must both match: Label4 exists with indexes 0 to 2, so a search for it with -1
// gives null.
const Control *Find_Control(const char *name, int index) {
    const WindowDescription &d = Pelmo_Description();
    for (int i = 0; i < d.control_count; i++)
        if (d.controls[i].index == index && strcmp(d.controls[i].name, name) == 0) return &d.controls[i];
    return nullptr;
}

int Twips_To_Pixels(int twips, int dpi) {
    long long scaled = static_cast<long long>(twips) * dpi;
    // An inch has 1440 twips. Adding 720 rounds to the nearest pixel, and negative values are
    // mirrored so that halves go away from zero on both sides. At 120 dpi, 270 twips are 22.5
    // pixels and give 23. The product is formed in long long so that it cannot overflow an int.
    return static_cast<int>(scaled >= 0 ? (scaled + 720) / 1440 : -((-scaled + 720) / 1440));
}

Pixel_Rect Control_Pixels(const Control &c, int dpi) {
    Pixel_Rect r = {Twips_To_Pixels(c.left, dpi), Twips_To_Pixels(c.top, dpi), Twips_To_Pixels(c.width, dpi),
                    Twips_To_Pixels(c.height, dpi)};
    if (c.kind != Kind::line) return r;
    // A line's thickness is given in pixels and does not grow with the resolution. The rectangle
    // is moved back by half of it to lie around the line: at 96 dpi, y = 120 twips is pixel 8, so
    // a line of 2 pixels covers rows 7 and 8.
    if (r.height == 0) return {r.left, r.top - c.line_pixels / 2, r.width, c.line_pixels};
    return {r.left - c.line_pixels / 2, r.top, c.line_pixels, r.height};
}

int Label_Width(const Control &label, const Text &caption, int caption_pixels, int dpi) {
    int drawn = Twips_To_Pixels(label.width, dpi);
    // The designed width counts only while the label shows its original caption and only if it is
    // the larger one. A caption changed at run time, or one drawn wider than designed, gets the
    // width it needs.
    return caption == label.caption && drawn > caption_pixels ? drawn : caption_pixels;
}
