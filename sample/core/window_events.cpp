// The window's own events: the load, the MAC key filter, the click of a
// control by name, and the log lines that every handler writes.
#include <string.h>

#include "pelmo.h"
#include "result_text.h"

char16_t Mac_Key_Filter(char16_t typed) {
    if (typed == 8 || typed == u'-') return typed;
    if ((typed >= u'0' && typed <= u'9') || (typed >= u'A' && typed <= u'F')) return typed;
    if (typed >= u'a' && typed <= u'f') return static_cast<char16_t>(typed - 32);
    return 0;
}

void Pelmo::Form_Load() {
    form_.add_list_item("Combo1", u"255.255.255.0");
    form_.add_list_item("Combo1", u"255.255.0.0");
    form_.add_list_item("Combo1", u"255.0.0.0");
    form_.set_list_index("Combo1", 0);
}

bool Pelmo::Click(const char *name) {
    struct Handler {
        const char *name;
        void (Pelmo::*click)();
    };
    static const Handler handlers[] = {
        {"Command1", &Pelmo::Command1_Click}, {"Command2", &Pelmo::Command2_Click},
        {"Command3", &Pelmo::Command3_Click}, {"Command4", &Pelmo::Command4_Click},
        {"Command5", &Pelmo::Command5_Click}, {"Command6", &Pelmo::Command6_Click},
        {"Command7", &Pelmo::Command7_Click}, {"Command8", &Pelmo::Command8_Click},
        {"Command9", &Pelmo::Command9_Click}, {"Command10", &Pelmo::Command10_Click},
    };
    for (const Handler &h : handlers) {
        if (strcmp(h.name, name) != 0) continue;
        (this->*h.click)();
        return true;
    }
    return false;
}

void Pelmo::log(const Text &text) { Log_Append(form_.log_box(), text + u"\r\n"); }

void Pelmo::log_part(const Text &text) { Log_Append(form_.log_box(), text); }

// A failed call: "失敗", then the code with its meaning.
void Pelmo::log_failure(int32_t rc) {
    log(u"失敗");
    log(u"　エラー：" + Result_Text(rc));
}

// An export that cannot be bound logs why, and the press makes no call.
bool Pelmo::bind(Export which) {
    Text failure;
    if (dll_.Bind(which, &failure)) return true;
    log(failure);
    return false;
}
