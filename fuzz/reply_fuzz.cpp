// Drives the download machine with whatever the line and the timers could do: reply bytes in
// any chunking, ticks and time-outs in any order. Whatever happens, every frame written must
// be one the instrument can take, no page outside the images may go out, and nothing may be
// written once the download has ended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "download/DownloadMachine.h"
#include "link/Frames.h"
#include "link/ReplyText.h"

namespace {

using qx::ByteView;

[[noreturn]] void fail(const char* what) {
    (void)what;  // visible in the debugger and the crash's stack
    std::abort();
}

class Host : public qx::DownloadHost {
  public:
    qx::DownloadMachine* machine = nullptr;
    bool ended = false;
    bool portGone = false;  // writes fail from now on, as on a port whose device went away
    bool refusedWrite = false;
    bool pageWritten = false;  // a write frame since the last page-start
    int finishes = 0;          // finish frames since then: 2 complete the download

    bool writeBytes(ByteView bytes) override {
        if (ended || !machine->running()) {
            fail("write after the end");
        }
        if (refusedWrite) {
            fail("write after a write found the port gone");
        }
        if (portGone) {
            refusedWrite = true;
            return false;
        }
        if (bytes.size() == 2) {
            return true;  // a raw entry command; which ones is checked by the unit tests
        }
        if (bytes.size() != qx::kFrameSize || bytes[0] != 0x44 || bytes[1] != 0x20 ||
            bytes[2] != 0x4C) {
            fail("not a frame");
        }
        const auto& m = *machine;
        const std::uint8_t code = bytes[3];
        if (code == static_cast<std::uint8_t>(qx::Command::PageStart)) {
            pageWritten = false;
            finishes = 0;
        } else if (code == static_cast<std::uint8_t>(qx::Command::Finish) && pageWritten) {
            ++finishes;
        }
        if (code == static_cast<std::uint8_t>(qx::Command::BlockLoad)) {
            const std::size_t offset = bytes[4];
            const qx::PageInProgress at = m.pageInProgress();
            const bool flash = at.memory == qx::Memory::Flash;
            const int page = at.page;
            const int pages = at.pages;
            const std::size_t pageSize = flash ? qx::kFlashPageSize : qx::kEepromPageSize;
            if (page < 0 || page >= pages || offset % 16 != 0 || offset + 16 > pageSize) {
                fail("block outside the image");
            }
            const std::uint8_t* image = flash ? m.flashImage().data() : m.eepromImage().data();
            if (std::memcmp(bytes.data() + 5, image + page * pageSize + offset, 16) != 0) {
                fail("block with the wrong data");
            }
        } else if (code == static_cast<std::uint8_t>(qx::Command::FlashWrite) ||
                   code == static_cast<std::uint8_t>(qx::Command::EepromWrite)) {
            const bool flash = code == static_cast<std::uint8_t>(qx::Command::FlashWrite);
            const unsigned address = bytes[4] | (bytes[5] << 8);
            const unsigned pageSize = flash ? qx::kFlashPageSize : qx::kEepromPageSize;
            const int pages = flash ? m.flashPages() : m.eepromPages();
            if (address % pageSize != 0 || address / pageSize >= static_cast<unsigned>(pages)) {
                fail("write outside the image");
            }
            pageWritten = true;
        }
        return true;
    }
    void startStepTimer() override {}
    void stopStepTimer() override {}
    void restartReplyTimer() override {}
    void stopReplyTimer() override {}
    void detachReceiver() override {}
    void on(const qx::DownloadEvent& event) override {
        if (ended) {
            fail("an event after the end");
        }
        if (const auto* started = std::get_if<qx::event::PageStarted>(&event)) {
            progress(qx::progressOf(started->at));
        } else if (const auto* writing = std::get_if<qx::event::PageWriting>(&event)) {
            progress(qx::progressOf(writing->at));
        } else if (const auto* reply = std::get_if<qx::event::Unexpected>(&event)) {
            unexpected(qx::unexpectedResponse(reply->line, reply->length));
        } else if (std::holds_alternative<qx::event::Ended>(event)) {
            if (machine->running()) {
                fail("told the end of a download still running");
            }
            ended = true;
        }
    }
    void progress(qx::Progress p) {
        if (!(p.percent >= 0.0 && p.percent <= 100.0) || p.bar < 0 || p.bar > 100) {
            fail("progress out of range");
        }
    }
    void unexpected(const std::string& message) {
        // Short and printable, whatever the line held: "Unexpected Response ", 40 bytes of
        // at most four characters each, and the length.
        if (message.size() > 20 + 40 * 4 + 32) {
            fail("report too long");
        }
        for (const char c : message) {
            if (c < 0x20 || c > 0x7E) {
                fail("report not printable");
            }
        }
    }
};

qx::HexImage image(int pages, int pageSize, int size, std::uint8_t seed) {
    qx::HexImage img;
    img.bytes.assign(static_cast<std::size_t>(size), 0xFF);
    img.used = pages * pageSize;
    for (int i = 0; i < img.used; ++i) {
        img.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + i * 7);
    }
    img.pages = pages;
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t config = data[0];
    Host host;
    qx::DownloadMachine machine(host);
    host.machine = &machine;
    machine.setImages(image((config & 3) + 1, qx::kFlashPageSize, qx::kFlashSize, config),
                      image(((config >> 2) & 1) + 1, qx::kEepromPageSize, qx::kEepromSize, 3));
    machine.setMaxRestarts((config >> 5) & 3);
    machine.reset();
    machine.begin(1, (config >> 3) & 1, (config >> 4) & 1);

    static const std::uint8_t kAckLine[] = {0x41, 0x0D};
    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op % 5) {
            case 0:
                machine.tick();
                break;
            case 1:
                machine.replyTimeout();
                break;
            case 2: {
                // Raw reply bytes, as many as the operation byte says.
                const std::size_t n = std::min<std::size_t>(op / 5 % 16, size - i);
                machine.received(ByteView(data + i, n));
                i += n;
                break;
            }
            case 3:
                machine.received(kAckLine);  // gets the fuzzer deep into the download
                break;
            case 4:
                if (op == 4) {
                    // Programmed exactly when both finish frames had gone out.
                    const bool running = machine.running();
                    machine.portLost("gone");
                    if (running &&
                        (machine.end() == qx::DownloadEnd::Programmed) != (host.finishes >= 2)) {
                        fail("a loss judged wrongly");
                    }
                } else if (op == 9) {
                    machine.abandon();
                } else if (op == 14) {
                    host.portGone = true;
                } else {
                    machine.received(kAckLine);
                }
                break;
        }
    }
    return 0;
}
