// The firmware upgrade dialog driven as the information dialog shows it
// (modally, with the station's link open), offscreen, against the simulator's
// serial station on a pseudo-terminal and its Ethernet stations on a veth.
// What counts is what the user and the station see: the messages, the bar,
// the dialog closing, and the image the station received.
#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "station/StationTable.h"
#include "station/UpgradeTransfer.h"
#include "tests/sim/SimHarness.h"
#include "tests/station/StationRig.h"
#include "tests/support/FormTestMain.h"
#include "ui/Firmware.h"
#include "ui/Infobox.h"
#include "ui_Firmware.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrel;
using namespace std::chrono_literals;
using kestrel::test::EthernetRig;
using kestrel::test::SerialRig;
using kestrel::test::SimProcess;
using kestrel::test::TempDir;
using kestrel::test::WaitUntil;

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16/CCITT-FALSE bit by bit, apart from the program's table.
uint16_t Crc16(const Bytes& bytes) {
    // Each byte is XORed into the high byte, then eight shifts run; whenever the top bit falls
    // out, 0x1021 is folded in. No final XOR is applied, so empty input returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// An image file of `size` bytes in all, its last two the CRC of the rest.
Bytes WriteImage(const std::string& path, size_t size, bool goodCrc = true) {
    // size must be at least 2: the body holds size - 2 bytes, and the two-byte CRC trailer makes
    // up the rest.
    Bytes image(size - 2);
    // The seed is fixed, so the same size always gives the same content from one run to the next.
    uint32_t x = 12345;
    for (auto& b : image) {
        // This is a linear congruential step. Bits 16 to 23 of the state become each byte, because
        // the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // With goodCrc false, only the lowest bit is flipped. The trailer is then one bit off the true
    // CRC, which is what the "Bad CRC16" case relies on.
    const uint16_t crc = Crc16(image) ^ (goodCrc ? 0 : 1);
    // The trailer is little-endian: a CRC of 0x1234 is written as 0x34, then 0x12.
    image.push_back(static_cast<uint8_t>(crc));
    image.push_back(static_cast<uint8_t>(crc >> 8));
    // After the two pushes the vector holds exactly size bytes, so the whole image is written. The
    // temporary stream closes at the end of the statement, so the file is complete before any
    // caller reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    // Tests compare the station's received file with this vector byte for byte.
    return image;
}

// Turns a file's text into bytes, so the simulator's received image compares directly with what
// WriteImage returned.
Bytes ReadBytes(const std::string& path) {
    const std::string text = test::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// This is a plain substring match. Matches keep their log order, so callers can take the first one
// with [0], as the line-rate test does.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// strtod reads the leading number and stops at the first character that cannot continue it. It
// yields 0 when the line has no leading number.
double SecondsOf(const std::string& line) {
    return std::strtod(line.c_str(), nullptr);
}

// The simulator's serial station on a new pseudo-terminal, published as
// COM2, with the program's port open on it at the station's speed.
struct SimSerialLine {
    // keys is appended to the station spec after image-out, carrying per-test options such as
    // block-size or fault. more adds whole simulator arguments.
    SimSerialLine(const std::string& keys, std::vector<std::string> more = {}) {
        const std::string link = dir.File("tty");
        std::vector<std::string> args = {"--serial", link, "--station",
                                         "name=ser,link=serial,image-out=" + Received() + "," +
                                             keys};
        args.insert(args.end(), more.begin(), more.end());
        sim = std::make_unique<SimProcess>(dir, args);
        // Waits up to 5 s for the terminal's path to exist. On timeout ready stays false, and each
        // test stops at QVERIFY(station.ready).
        ready = WaitUntil([&] { return ::access(link.c_str(), F_OK) == 0; }, 5s);
        ::setenv("KESTREL_COM2", link.c_str(), 1);
        // The rig is built only after COM2 names the new terminal. Without a terminal no rig is
        // made, and the && on the next line keeps the null rig from being dereferenced.
        if (ready) rig = std::make_unique<SerialRig>();
        ready = ready && rig->Connected();
    }
    // The simulator writes the image it received here, as passed in its image-out key.
    std::string Received() const { return dir.File("received.bin"); }
    // WriteImage puts the file the dialog sends here.
    std::string Image() const { return dir.File("image.bin"); }

    // dir is declared first, so it exists before the constructor body uses it. It is destroyed
    // last, after rig and sim.
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialRig> rig;
    bool ready = false;
};

// This is the station's address in the text form used in the simulator's spec and log lines;
// StationMac is the same address as bytes.
constexpr const char* EthernetStationMac = "02-00-00-00-00-01";
const MacAddress StationMac = {0x02, 0, 0, 0, 0, 0x01};
// No station in the simulator has this address, so nothing the program sends should be addressed
// to it.
const MacAddress ForeignMac = {0x02, 0, 0, 0, 0, 0x77};

// A station on the same adapter that keeps asking the program for blocks and
// the size, and notes every frame the program addresses to it.
class ForeignAsker {
  public:
    // A raw packet socket for every protocol, so it sees every frame on the link. Creating one
    // needs raw-socket privilege.
    ForeignAsker() : fd_(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        // Bound to the station side of the veth, it sends as a station would and receives what the
        // program puts on the link.
        at.sll_ifindex = static_cast<int>(::if_nametoindex(test::StationSide));
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        // at is copied into the thread, which fills in the destination address itself.
        thread_ = std::thread([this, at] { Run(at); });
    }
    // stop_ is set before the join, so the loop exits within one 5 ms poll. The socket is closed
    // only once the thread no longer uses it.
    ~ForeignAsker() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // asked counts requests sent. answered counts received frames whose destination is ForeignMac.
    int asked = 0;
    std::atomic<int> answered{0};

  private:
    void Run(sockaddr_ll to) {
        // sendto needs the link-layer destination: six bytes of the program's adapter address.
        to.sll_halen = 6;
        std::copy(PacketChannel->AdapterAddress.begin(), PacketChannel->AdapterAddress.end(),
                  to.sll_addr);
        // Starting a second in the past makes the first pass send at once.
        auto last = std::chrono::steady_clock::now() - 1s;
        while (!stop_) {
            // At most one request goes out every 10 ms. Between sends the loop waits up to 5 ms
            // for input.
            if (std::chrono::steady_clock::now() - last > 10ms) {
                last = std::chrono::steady_clock::now();
                // A 64-byte zero-padded frame: the destination is the program's adapter, the
                // source is ForeignMac, and the header goes at offset 12.
                Bytes frame(64, 0);
                std::copy(PacketChannel->AdapterAddress.begin(),
                          PacketChannel->AdapterAddress.end(), frame.begin());
                std::copy(ForeignMac.begin(), ForeignMac.end(), frame.begin() + 6);
                // The request alternates with each send: an even count sends type 2, an odd count
                // sends type 0.
                const uint8_t type = asked % 2 ? 0 : 2; // block 0, 16 bytes / size
                const Bytes header = {0xAA, 0xAA, 0x55, 0xF5, type, 0, 0, 0, 0, 0, 16, 0};
                std::copy(header.begin(), header.end(), frame.begin() + 12);
                ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
                ++asked;
            }
            pollfd p{fd_, POLLIN, 0};
            // With no input within 5 ms, or on a poll error, the loop goes back to the send check.
            if (::poll(&p, 1, 5) <= 0) continue;
            uint8_t in[2100];
            const ssize_t n = ::recv(fd_, in, sizeof in, 0);
            // Only frames addressed to ForeignMac count. This socket's own outgoing requests,
            // which are also received, carry the adapter as destination and are not counted.
            if (n >= 6 && std::equal(ForeignMac.begin(), ForeignMac.end(), in)) ++answered;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

class UpgradeFormTest : public QObject {
    Q_OBJECT
  private slots:
    // Every slot gets a fresh dialog. UpgradeRunning is reset here and in cleanup, so a failed
    // test cannot leave a transfer marked running for the next.
    void init() {
        form_ = new TUpgradeForm;
        UpgradeRunning = false;
    }
    void cleanup() {
        delete form_;
        form_ = nullptr;
        UpgradeRunning = false;
    }
    void layout_captions_keyboard_and_ticking_timer();
    void serial_transfer_delivers_the_image_and_closes_with_finish();
    void serial_size_asked_again_after_blocks_is_answered_again();
    void serial_request_past_the_end_fails_the_transfer_without_quitting();
    void serial_refusal_shows_error_1_then_fail();
    void serial_transfer_end_before_the_whole_image_fails_unacknowledged();
    void serial_silent_station_fails_on_the_sixth_tick();
    void bad_file_names_and_bad_crc_reach_nothing();
    void serial_line_at_line_rate_loses_no_tick_between_blocks();
    void ethernet_transfer_serves_only_the_current_station();

  private:
    // Types the file name, presses "Go" and waits for the dialog as its
    // caller would; the result and what was shown.
    int RunTransfer(const std::string& fileName, RecordingMessageBox& boxes,
                    const std::function<void()>& whileRunning = {});
    // Created in init and deleted in cleanup, so each test sees the dialog's state from
    // construction.
    TUpgradeForm* form_ = nullptr;
};

// boxes is not used inside. The caller's RecordingMessageBox records what is shown while exec runs
// and must outlive the call.
int UpgradeFormTest::RunTransfer(const std::string& fileName, RecordingMessageBox&,
                                 const std::function<void()>& whileRunning) {
    // The name and the click are delayed 20 ms, so they happen inside exec's modal event loop, as
    // a user would act.
    QTimer::singleShot(20, form_, [this, fileName] {
        form_->Form()->FileName->setText(QString::fromStdString(fileName));
        QTest::mouseClick(form_->Form()->Execution, Qt::LeftButton);
    });
    // during lives in this frame, which outlasts exec, so the lambda's reference to it stays
    // valid.
    QTimer during;
    if (whileRunning) {
        during.setInterval(300);
        // Checks every 300 ms until a transfer is running, then stops itself before calling
        // whileRunning, so the callback runs once at most.
        QObject::connect(&during, &QTimer::timeout, [&] {
            if (!UpgradeRunning) return;
            during.stop();
            whileRunning();
        });
        during.start();
    }
    // Tests expect 1 whether the transfer finished or failed.
    return form_->exec();
}

void UpgradeFormTest::layout_captions_keyboard_and_ticking_timer() {
    Ui::TUpgradeForm* ui = form_->Form();
    QCOMPARE(form_->windowTitle(), QString("Firmware Upgrade"));
    QCOMPARE(form_->size(), QSize(496, 113));
    QCOMPARE(ui->Label1->text(), QString("Firmware File Name"));
    // At its place, widened from 139 pixels where the bold text needs it, short of the field.
    QCOMPARE(ui->Label1->pos(), QPoint(24, 24));
    QCOMPARE(ui->Label1->height(), 16);
    // The label is 139 pixels wide unless its bold text needs more. Either way it must end left of
    // the field, which starts at x 176.
    QCOMPARE(ui->Label1->width(), std::max(139, ui->Label1->sizeHint().width()));
    QVERIFY(ui->Label1->geometry().right() < ui->FileName->x());
    QVERIFY(ui->Label1->font().bold());
    QCOMPARE(ui->Label1->buddy(), ui->FileName);
    QCOMPARE(ui->FileName->geometry(), QRect(176, 24, 201, 24));
    QCOMPARE(ui->DoFindFileName->text(), QString("Browse ..."));
    QCOMPARE(ui->DoFindFileName->geometry(), QRect(392, 24, 89, 25));
    QCOMPARE(ui->ProgressBar1->geometry(), QRect(24, 72, 353, 23));
    QCOMPARE(ui->ProgressBar1->minimum(), 0);
    QCOMPARE(ui->ProgressBar1->maximum(), 100);
    QCOMPARE(ui->Execution->text(), QString("Go"));
    QCOMPARE(ui->Execution->geometry(), QRect(392, 72, 91, 25));
    QVERIFY(ui->Execution->isDefault());
    QCOMPARE(ui->FileName->font().pixelSize(), 13);
    QCOMPARE(ui->Execution->accessibleName(), QString("Go"));
    // Tab goes name, "Browse ...", "Go"; the bar takes no focus.
    const auto nextTabStop = [](QWidget* widget) {
        do
            widget = widget->nextInFocusChain();
        while (!(widget->focusPolicy() & Qt::TabFocus));
        return widget;
    };
    QCOMPARE(nextTabStop(ui->FileName), ui->DoFindFileName);
    QCOMPARE(nextTabStop(ui->DoFindFileName), ui->Execution);
    // Ticking from creation, once a second, without a transfer: only counts.
    QVERIFY(form_->Timer1().isActive());
    QCOMPARE(form_->Timer1().interval(), 1000);
    // The counter is reset so the wait alone is measured: 1100 ms at a 1000 ms interval gives
    // exactly one tick.
    UpgradeIdleTicks = 0;
    QTest::qWait(1100);
    QCOMPARE(UpgradeIdleTicks, 1);
    QVERIFY(form_->Timer1().isActive());

    // Shown, it centres itself over the information dialog.
    Tinformation parentDialog;
    // Nothing is passed to the form. Shown, it finds the information dialog itself: for a 481 x
    // 525 frame at (100, 80) and a form w wide, x = 100 + (481 - w) / 2.
    parentDialog.setGeometry(100, 80, 481, 525);
    form_->show();
    const QRect own = form_->frameGeometry();
    const QRect parent = parentDialog.frameGeometry();
    QCOMPARE(own.x(), parent.x() + (parent.width() - own.width()) / 2);
    QCOMPARE(own.y(), parent.y() + (parent.height() - own.height()) / 2);
    form_->hide();
}

void UpgradeFormTest::serial_transfer_delivers_the_image_and_closes_with_finish() {
    SimSerialLine station("block-size=1024");
    QVERIFY(station.ready);
    const Bytes image = WriteImage(station.Image(), 65536);
    RecordingMessageBox boxes;
    bool stayedOpen = false;
    // Runs once the transfer is under way. After Escape and close, the dialog must still be
    // visible with UpgradeRunning still set.
    const int result = RunTransfer(station.Image(), boxes, [&] {
        // Neither Escape nor the close box ends a running transfer.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(form_, &escape);
        form_->close();
        stayedOpen = form_->isVisible() && UpgradeRunning;
    });
    QVERIFY(stayedOpen);
    QCOMPARE(result, 1);
    QVERIFY(!form_->isVisible());
    QCOMPARE(boxes.shown, (std::vector<ShownMessage>{
                              {"Firmware Upgrade Finish", "Upgrade", MessageIcon::None}}));
    // The simulator may still be writing its file when exec returns, so the size is polled for up
    // to 2 s before the content is compared.
    QVERIFY(WaitUntil([&] { return ReadBytes(station.Received()).size() == image.size(); }, 2s));
    QVERIFY(ReadBytes(station.Received()) == image);
    // After the transfer the bar returns to 0 but keeps its maximum: 65536 / 4096 = 16.
    QCOMPARE(form_->Form()->ProgressBar1->value(), 0);
    QCOMPARE(form_->Form()->ProgressBar1->maximum(), 16);
    QVERIFY(form_->Form()->Execution->isEnabled());
    QVERIFY(!UpgradeRunning);

    // " rx " lines are what the station heard, in order: first the ATO command on the serial line,
    // then the broadcast identity request.
    const auto heard = LinesWith(station.sim->LogLines(), " rx ");
    QVERIFY(heard.size() >= 2);
    QVERIFY(heard[0].find(" rx command \"ATO\\r\\n\"") != std::string::npos);
    QVERIFY2(heard[1].find(" rx identity-request len=18 dst=FF-FF-FF-FF-FF-FF "
                           "src=FF-AA-55-A5-5A-FF") != std::string::npos,
             heard[1].c_str());
    // Exactly one finished line is expected: the station logs the upgrade finished once, not once
    // per block.
    QVERIFY(WaitUntil(
        [&] { return LinesWith(station.sim->LogLines(), "upgrade-finished").size() == 1; }, 2s));
    // The name is kept for the next showing.
    QCOMPARE(form_->Form()->FileName->text().toStdString(), station.Image());
}

void UpgradeFormTest::serial_size_asked_again_after_blocks_is_answered_again() {
    // The station asks the size again after three blocks. The program answers both times, giving
    // two replies, while the size is confirmed only once.
    SimSerialLine station("block-size=512,size-again-after=3");
    QVERIFY(station.ready);
    // 5000 bytes in 512-byte blocks: nine full blocks make 4608 bytes, leaving a last block of
    // 392.
    const Bytes image = WriteImage(station.Image(), 5000);
    RecordingMessageBox boxes;
    QCOMPARE(RunTransfer(station.Image(), boxes), 1);
    QCOMPARE(boxes.shown, (std::vector<ShownMessage>{
                              {"Firmware Upgrade Finish", "Upgrade", MessageIcon::None}}));
    QCOMPARE(LinesWith(station.sim->LogLines(), "size-confirmed size=5000").size(), size_t(1));
    QCOMPARE(LinesWith(station.sim->LogLines(), "rx size-reply size=5000").size(), size_t(2));
    QVERIFY(WaitUntil([&] { return ReadBytes(station.Received()) == image; }, 2s));
}

void UpgradeFormTest::serial_request_past_the_end_fails_the_transfer_without_quitting() {
    // Blocks at 0 and 1024 are served. The third request asks for 968 bytes at 2048, but only 3000
    // - 2048 = 952 remain, so it reaches 16 bytes past the end.
    SimSerialLine station("block-size=1024,ask-past-end=16");
    QVERIFY(station.ready);
    WriteImage(station.Image(), 3000);
    bool quitAsked = false;
    QObject quitWatch; // the connection ends with this function, before quitAsked does
    // aboutToQuit must not fire: the bad request ends the transfer and the dialog, not the
    // application.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &quitWatch, [&] { quitAsked = true; });
    RecordingMessageBox boxes;
    QCOMPARE(RunTransfer(station.Image(), boxes), 1);
    // Two boxes: the detailed error naming the offset and length, then the generic fail.
    QCOMPARE(boxes.shown.size(), size_t(2));
    QCOMPARE(boxes.shown[0].title, std::string("Upgrade Task"));
    QCOMPARE(boxes.shown[0].icon, MessageIcon::Error);
    QCOMPARE(boxes.shown[0].text, std::string("The station asked for 968 bytes at offset 2048, "
                                              "past the end of the 3000-byte firmware file."));
    QCOMPARE(boxes.shown[1],
             (ShownMessage{"Firmware Upgrade Fail", "Upgrade", MessageIcon::Error}));
    // Two blocks served, nothing for the third request.
    const auto lines = station.sim->LogLines();
    QCOMPARE(LinesWith(lines, "rx block-reply").size(), size_t(2));
    QCOMPARE(LinesWith(lines, "tx block-request offset=2048 length=968").size(), size_t(1));
    QCOMPARE(form_->Form()->ProgressBar1->value(), 0);
    QVERIFY(form_->Form()->Execution->isEnabled());
    QVERIFY(!quitAsked);
}

void UpgradeFormTest::serial_refusal_shows_error_1_then_fail() {
    // The station refuses the upgrade. "Error 1" then shows as a warning before the fail message,
    // and the program never sends a size reply.
    SimSerialLine station("fault=refuse-upgrade");
    QVERIFY(station.ready);
    WriteImage(station.Image(), 3000);
    RecordingMessageBox boxes;
    QCOMPARE(RunTransfer(station.Image(), boxes), 1);
    QCOMPARE(boxes.shown,
             (std::vector<ShownMessage>{{"Error 1", "Upgrade Task", MessageIcon::Warning},
                                        {"Firmware Upgrade Fail", "Upgrade", MessageIcon::Error}}));
    QVERIFY(LinesWith(station.sim->LogLines(), "size-reply").empty());
}

void UpgradeFormTest::serial_transfer_end_before_the_whole_image_fails_unacknowledged() {
    struct Case {
        const char* keys;
        const char* says;
    };
    // 3000 bytes in blocks of 1024: the end right after the acceptance, and
    // after two of the three blocks.
    const Case cases[] = {
        {"end-after=0", "The station ended the transfer before it had the whole firmware image: "
                        "0 of its 3000 bytes were sent."},
        {"end-after=2", "The station ended the transfer before it had the whole firmware image: "
                        "2048 of its 3000 bytes were sent."},
    };
    // Each case gets its own simulator and directory; both go away at the end of each iteration.
    for (const Case& c : cases) {
        SimSerialLine station(c.keys);
        QVERIFY(station.ready);
        WriteImage(station.Image(), 3000);
        RecordingMessageBox boxes;
        QCOMPARE(RunTransfer(station.Image(), boxes), 1);
        QCOMPARE(boxes.shown, (std::vector<ShownMessage>{
                                  {c.says, "Upgrade Task", MessageIcon::Error},
                                  {"Firmware Upgrade Fail", "Upgrade", MessageIcon::Error}}));
        QCOMPARE(form_->Form()->ProgressBar1->value(), 0);
        QVERIFY(form_->Form()->Execution->isEnabled());
        const auto lines = station.sim->LogLines();
        QCOMPARE(LinesWith(lines, "upgrade-ended-early").size(), size_t(1));
        // A transfer cut short gets no transfer-end acknowledgement from the program, and the
        // station never logs a finished upgrade.
        QVERIFY(LinesWith(lines, "transfer-end-ack").empty());
        QVERIFY(LinesWith(lines, "upgrade-finished").empty());
    }
}

void UpgradeFormTest::serial_silent_station_fails_on_the_sixth_tick() {
    SimSerialLine station("fault=silent");
    QVERIFY(station.ready);
    WriteImage(station.Image(), 3000);
    int ticksAfterGo = 0;
    // Once counting has begun, later ticks count even when UpgradeRunning is already false, so the
    // tick that gives the transfer up is included.
    QObject::connect(&form_->Timer1(), &QTimer::timeout, form_, [&] {
        if (UpgradeRunning || ticksAfterGo > 0) ++ticksAfterGo;
    });
    RecordingMessageBox boxes;
    QCOMPARE(RunTransfer(station.Image(), boxes), 1);
    // A silent station is given up on the sixth one-second tick after Go, with only the fail
    // message.
    QCOMPARE(ticksAfterGo, 6);
    QCOMPARE(boxes.shown,
             (std::vector<ShownMessage>{{"Firmware Upgrade Fail", "Upgrade", MessageIcon::Error}}));
    QCOMPARE(form_->Form()->ProgressBar1->value(), 0);
    QVERIFY(form_->Form()->Execution->isEnabled());
    QVERIFY(!form_->isVisible());
}

void UpgradeFormTest::bad_file_names_and_bad_crc_reach_nothing() {
    // An empty key string gives a default station. The image gets a wrong CRC, for the last case.
    SimSerialLine station("");
    QVERIFY(station.ready);
    WriteImage(station.Image(), 3000, false);
    struct Case {
        std::string name;
        std::string message;
    };
    // An empty name, a missing file and a directory all fail to open. Only the existing file
    // reaches the CRC check.
    const Case cases[] = {
        {"", "Open ERROR"},
        {station.dir.File("missing.bin"), "Open ERROR"},
        {station.dir.Path(), "Open ERROR"},
        {station.Image(), "Bad CRC16"},
    };
    for (const Case& c : cases) {
        RecordingMessageBox boxes;
        form_->Form()->FileName->setText(QString::fromStdString(c.name));
        // ExecutionClick is called directly, without exec. Each refusal shows its box at once and
        // starts nothing.
        form_->ExecutionClick();
        QCOMPARE(boxes.shown,
                 (std::vector<ShownMessage>{{c.message, "Upgrade", MessageIcon::Error}}));
        QVERIFY(!UpgradeRunning);
        QVERIFY(form_->Form()->Execution->isEnabled());
    }
    // The station gets 300 ms to log anything it might have received; it must have heard nothing
    // at all.
    QTest::qWait(300);
    QVERIFY(LinesWith(station.sim->LogLines(), " rx ").empty());
}

void UpgradeFormTest::serial_line_at_line_rate_loses_no_tick_between_blocks() {
    // Each 2048-byte block takes about 1.09 s on the line at 19200 bit/s,
    // longer than the 200 ms a receive waits for the next request.
    SimSerialLine station("block-size=2048", {"--line-pacing", "--wire-times"});
    QVERIFY(station.ready);
    const Bytes image = WriteImage(station.Image(), 4 * 2048);
    RecordingMessageBox boxes;
    QCOMPARE(RunTransfer(station.Image(), boxes), 1);
    QCOMPARE(boxes.shown, (std::vector<ShownMessage>{
                              {"Firmware Upgrade Finish", "Upgrade", MessageIcon::None}}));
    QVERIFY(WaitUntil([&] { return ReadBytes(station.Received()) == image; }, 2s));
    QVERIFY(WaitUntil(
        [&] { return !LinesWith(station.sim->LogLines(), "upgrade-finished").empty(); }, 2s));

    const auto lines = station.sim->LogLines();
    // No retry line means the station never had to ask for a block again.
    QVERIFY(LinesWith(lines, "retry=").empty());
    // From the moment a request has left the station to the first byte of
    // the answer: the program's answer time, not a timer tick.
    double worst = 0;
    // i + 2 < size leaves room for the two lines searched after each request. A request with no
    // later wire-in-start fails the QVERIFY below.
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i].find("tx block-request") == std::string::npos) continue;
        size_t out = i + 1;
        while (out < lines.size() && lines[out].find("wire-out-end") == std::string::npos)
            ++out;
        size_t in = out + 1;
        while (in < lines.size() && lines[in].find("wire-in-start") == std::string::npos)
            ++in;
        QVERIFY(in < lines.size());
        worst = std::max(worst, SecondsOf(lines[in]) - SecondsOf(lines[out]));
    }
    // The worst gap stays under 80 ms, far below the 1000 ms tick, so answers are not held until a
    // timer fires.
    QVERIFY2(worst < 0.08, std::to_string(worst).c_str());
    // At ten bits per byte, 19200 bit/s is 1920 bytes a second, and 8192 / 1920 ≈ 4.27 s before
    // framing. The 5.5 s bound leaves about a second of margin.
    const double start = SecondsOf(LinesWith(lines, "tx size-request")[0]);
    const double end = SecondsOf(LinesWith(lines, "rx transfer-end-ack")[0]);
    // 8192 image bytes plus framing at 1920 bytes a second: about 4.5 s.
    QVERIFY2(end - start < 5.5, std::to_string(end - start).c_str());
}

void UpgradeFormTest::ethernet_transfer_serves_only_the_current_station() {
    TempDir dir;
    const std::string received = dir.File("received.bin");
    // Paced, so that the foreign requests also come while blocks are served.
    EthernetRig rig(
        {std::string("name=ap,mac=") + EthernetStationMac + ",pace-ms=5,image-out=" + received},
        StationMac);
    // When the veth or the simulator cannot be set up, the rig says why and the test is skipped,
    // not failed.
    if (!rig.Failure().empty()) QSKIP(rig.Failure().c_str());
    // The row's identity came from the station's MAC.
    std::copy(StationMac.begin(), StationMac.end(),
              StationTable.identities[0].bytes.begin() + StationIdentity::ReplySourceOffset);
    // 100000 bytes is 24 whole units of 4096, the bar maximum checked at the end.
    const Bytes image = WriteImage(dir.File("image.bin"), 100000);
    RecordingMessageBox boxes;
    int asked = 0;
    int answered = 0;
    {
        ForeignAsker foreign;
        QCOMPARE(RunTransfer(dir.File("image.bin"), boxes), 1);
        asked = foreign.asked;
        answered = foreign.answered;
    }
    QCOMPARE(boxes.shown, (std::vector<ShownMessage>{
                              {"Firmware Upgrade Finish", "Upgrade", MessageIcon::None}}));
    QVERIFY(WaitUntil([&] { return ReadBytes(received) == image; }, 2s));
    // At one request per 10 ms, more than 50 means foreign asking went on for over half a second
    // of the transfer. None of it was answered.
    QVERIFY(asked > 50);
    QCOMPARE(answered, 0);
    QVERIFY(WaitUntil([&] { return !LinesWith(rig.Sim().LogLines(), "upgrade-finished").empty(); },
                      2s));
    const auto lines = rig.Sim().LogLines();
    // Formats the adapter address as the simulator logs addresses: upper-case hex joined by '-'.
    // 17 characters plus the terminator fit in 18.
    const std::string adapter = [] {
        char text[18];
        const auto& a = PacketChannel->AdapterAddress;
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3],
                      a[4], a[5]);
        return std::string(text);
    }();
    // The single identity request goes to the station's own address, not to broadcast as on
    // serial, and comes from the program's adapter.
    QCOMPARE(LinesWith(lines, "rx identity-request len=64 dst=" + std::string(EthernetStationMac) +
                                  " src=" + adapter)
                 .size(),
             size_t(1));
    // One upgrade request for the whole transfer: the foreign frames started no second one.
    QCOMPARE(LinesWith(lines, "rx upgrade-request len=64").size(), size_t(1));
    QCOMPARE(form_->Form()->ProgressBar1->maximum(), 24); // 100000 bytes in units of 4096
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<UpgradeFormTest>(argc, argv);
}

#include "UpgradeFormTest.moc"
