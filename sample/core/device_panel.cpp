// The buttons of the library-start, address, port-number and input/output
// areas, and DataDisp.
#include <limits.h>

#include "pelmo.h"

namespace {

const char16_t SEPARATOR[] = u"----------------------";

// A negative n gives an empty text, and an n beyond the buffer gives the whole buffer, because
// substr stops at the end.
Text First_Chars(const Text &buffer, int32_t n) { return buffer.substr(0, n < 0 ? 0 : static_cast<size_t>(n)); }

// Halves towards minus infinity, where a plain / would go towards zero: -3 gives -((3 + 1) / 2) =
// -2, and -1 stays -1. The int64_t keeps the negation of INT32_MIN from overflowing.
int32_t Floor_Half(int32_t value) {
    return static_cast<int32_t>(value >= 0 ? value / 2 : -((-int64_t{value} + 1) / 2));
}

} // namespace

// Opens the library and then asks for its version. A negative code at either step is logged and
// ends the handler, so the version is read only after a successful open.
void Pelmo::Command6_Click() {
    if (!bind(Export::Dv_Open)) return;
    int32_t rc = dll_.Dv_Open();
    if (rc < 0) {
        log_failure(rc);
        return;
    }
    log(u"成功");
    if (!bind(Export::Dv_Get_DllVersion)) return;
    // Goes in as the capacity of the buffer and comes back as the library set it. First_Chars then
    // cuts the space-filled buffer to that length.
    int32_t length = TEXT_BUFFER_LENGTH;
    Text buffer(TEXT_BUFFER_LENGTH, u' ');
    log_part(u"\r\nＤＬＬのバージョンを読み出す・・・");
    rc = dll_.Dv_Get_DllVersion(buffer, length);
    if (rc < 0) {
        log_failure(rc);
        return;
    }
    log(u"成功");
    log(u"　ＤＬＬのバージョン = " + First_Chars(buffer, length));
}

// Text2, filled here, is the address that the input, output and test handlers pass to the library.
// A failed search empties it, so a former result does not stay in use.
void Pelmo::Command4_Click() {
    if (!bind(Export::Dv_Get_IPAddress)) return;
    int32_t length = TEXT_BUFFER_LENGTH;
    Text buffer(TEXT_BUFFER_LENGTH, u' ');
    log_part(u"ＭＡＣアドレスからＩＰアドレスを検索・・・");
    int32_t rc = dll_.Dv_Get_IPAddress(text("Text4"), buffer, length);
    if (rc < 0) {
        log_failure(rc);
        form_.set_text("Text2", u"");
        return;
    }
    log(u"成功");
    form_.set_text("Text2", First_Chars(buffer, length));
    log(u"　ＩＰアドレス = " + text("Text2"));
}

// Makes no library call. It replaces the log's contents with instructions that carry the two
// addresses as they stand in Text5 and Text4.
void Pelmo::Command3_Click() {
    Text ip = text("Text5"), mac = text("Text4");
    form_.log_box().set_text(u"");
    const Text lines[] = {
        u"-------------------------------",
        u"新しいＩＰアドレスの設定方法",
        u"　コマンドプロンプトを起動します。",
        u"　プロンプト>arp -s " + ip + u" " + mac,
        u"　エラーでなければ次に TELNET を使います。",
        u"　プロンプト>telnet " + ip + u" 1",
        u"　ここで「接続に失敗」の旨の表示がでます。",
        u"　再度、 TELNET による接続を行います。",
        u"　プロンプト>telnet " + ip + u" 9999",
        u"　[Press Enter for Setup Mode]が表示されたら",
        u"　[Enter]キーを打ちます。",
        u"　メニューが表示されたら",
        u"　[0]を入力し、「0 Server」を選択します。",
        u"　[Enter]キーを打ちます。",
        u"　現在のＩＰアドレスが上位から順次表示されますので",
        u"　新しいＩＰアドレスを順次入力します。",
        u"　ＩＰアドレス以外は[Enter]キーでパスします。",
        u"　最後に再びメニューが表示されたら",
        u"　[9]を入力し、「9 Save & exit」を選択し終了します。",
        u"-------------------------------",
    };
    for (const Text &line : lines) log(line);
}

// The output data of Text1, read as hexadecimal; a text that is not gets
// one line and no call.
bool Pelmo::output_data(int32_t *data) {
    Text typed = text("Text1");
    std::optional<int32_t> value = Hex_Value(typed);
    if (!value) {
        log(u"送信データ「" + typed + u"」は 8 桁までの16進数ではありません");
        return false;
    }
    *data = *value;
    return true;
}

void Pelmo::Command1_Click() {
    int32_t data = 0;
    // The binding is tried first, so a bad hexadecimal text is reported only when the export can
    // be called.
    if (!bind(Export::Dv_Output) || !output_data(&data)) return;
    log(SEPARATOR);
    // The data was typed in hexadecimal but is logged in signed decimal: FF appears as 255 and
    // FFFFFFFF as -1.
    log(u"Dv_Output(" + text("Text2") + u", " + Decimal_Text(data) + u" )");
    int32_t rc = dll_.Dv_Output(text("Text2"), data);
    if (rc != 0) log(Decimal_Text(rc));
}

void Pelmo::Command2_Click() {
    if (!bind(Export::Dv_Input)) return;
    log(SEPARATOR);
    log(u"Dv_Input(" + text("Text2") + u", " + u"Rdata, Status)");
    // DataDisp runs whatever the call returned, so these zeros are what the window shows if the
    // library leaves them unwritten.
    int32_t received = 0, status = 0;
    int32_t rc = dll_.Dv_Input(text("Text2"), received, status);
    if (rc != 0) log(Decimal_Text(rc));
    DataDisp(received, status);
}

void Pelmo::Command5_Click() {
    int32_t data = 0;
    if (!bind(Export::Dv_InOut) || !output_data(&data)) return;
    log(SEPARATOR);
    log(u"Dv_InOut(" + text("Text2") + u", " + Decimal_Text(data) + u", " + u"Rdata, Status)");
    int32_t received = 0, status = 0;
    int32_t rc = dll_.Dv_InOut(text("Text2"), data, received, status);
    if (rc != 0) log(Decimal_Text(rc));
    DataDisp(received, status);
}

void Pelmo::Command7_Click() {
    if (!bind(Export::Dv_Set_PortNo)) return;
    Text typed = text("Text15");
    std::optional<double> real = Real_Value(typed);
    // Real_Value refuses texts that are no number. Rounding then takes halves to the even side, so
    // 1000.5 becomes 1000.
    std::optional<int64_t> port = real ? Rounded_Within(*real, INT32_MIN, INT32_MAX) : std::nullopt;
    if (!port) {
        log(u"新しい番号「" + typed + u"」は -2147483648 ～ 2147483647 の数ではありません");
        return;
    }
    dll_.Dv_Set_PortNo(static_cast<int32_t>(*port));
}

void Pelmo::Command8_Click() {
    if (!bind(Export::Dv_Get_PortNo)) return;
    form_.set_text("Text14", Decimal_Text(dll_.Dv_Get_PortNo()));
}

void Pelmo::DataDisp(int32_t Rdata, int32_t Status) {
    // The box gets the low byte alone, while the log line below gives the full value: 0x1FF shows
    // as FF and is logged as 511.
    form_.set_text("Text8", Hex_Text(static_cast<uint32_t>(Rdata & 0xFF)));
    form_.set_text("Text9", Hex_Text(static_cast<uint32_t>(Status)));
    log(u"受信データ = " + Decimal_Text(Rdata) + u", 受信ステータス = " + Decimal_Text(Status));
    // Each pass shows the lowest bit and then halves the value. For 5 the digits are 1, 0, 1 and
    // then zeros, so rows 0 and 2 turn red. Row 7 is not touched.
    for (int k = 0; k < 7; k++) {
        int32_t d = Rdata % 2;
        form_.set_text("Text10", k, Decimal_Text(d));
        Rdata = Floor_Half(Rdata);
        form_.set_text("Label15", k, d == 1 ? u"オン" : u"オフ");
        form_.set_back_color("Label15", k, d == 1 ? RED : WHITE);
    }
    for (int k = 0; k < 7; k++) {
        int32_t d = Status % 2;
        // Text10 is one control array for both columns: 0 to 6 hold the data bits and 8 to 14 the
        // status bits, hence the offset of 8.
        form_.set_text("Text10", 8 + k, Decimal_Text(d));
        Status = Floor_Half(Status);
        form_.set_text("Label14", k, d == 1 ? u"ﾌｫﾄｶﾌﾟﾗ" : u"ﾘﾚｰ接点");
    }
}
