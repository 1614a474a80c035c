// The read rules on the serial port, a pseudo-terminal's slave, whose master the test writes.
// POSIX only.

#include "transport_contract.h"

#include <thread>
#include <utility>

#include "pty.h"
#include "timing.h"
#include "zentravo/serial_transport.h"

namespace zt::contract {

namespace {

// The member order matters: port_ is built from pty_.slavePath(), so pty_ has to come first, and
// at destruction the port goes before the pseudo-terminal it was opened on.
class PtyLine : public Line {
public:
    explicit PtyLine(std::vector<Chunk> answer)
        : port_(zentravo::makeSerialTransport(pty_.slavePath(), 115200)), answer_(std::move(answer))
    {
    }
    ~PtyLine() override
    {
        // No thread exists when open() was not called or failed. Otherwise the join has to come
        // before the members go, since the thread works on pty_ and answer_.
        if (peer_.joinable()) {
            peer_.join();
        }
    }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // Opens the port, then answers the first request that reaches the master.
    bool open()
    {
        if (!opened(*port_)) {
            return false;
        }
        peer_ = std::thread([this] {
            // A short count ends the thread without an answer, so the delays below start only once
            // the whole request has been read.
            if (pty_.readMaster(scaled(Ms(5000)), zt::reads::request().size()).size() <
                zt::reads::request().size()) {
                return;
            }
            for (const Chunk& chunk : answer_) {
                std::this_thread::sleep_for(chunk.delay);
                // A chunk without bytes only adds its delay to the time of the next one.
                if (!chunk.bytes.empty()) {
                    pty_.writeMaster(std::vector<unsigned char>(chunk.bytes.begin(), chunk.bytes.end()));
                }
            }
        });
        return true;
    }
    zentravo::Transport& transport() override { return *port_; }

private:
    Pty pty_;
    std::unique_ptr<zentravo::Transport> port_;
    std::vector<Chunk> answer_;
    std::thread peer_;
};

std::unique_ptr<Line> makePtyLine(std::vector<Chunk> answer)
{
    auto line = std::make_unique<PtyLine>(std::move(answer));
    if (!line->open()) {
        // The constructor has already made the port, so its name can be read although open()
        // failed.
        ADD_FAILURE() << "the serial port on " << line->transport().name() << " did not open";
        return nullptr;
    }
    return line;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(SerialPty, TransportRead, ::testing::ValuesIn(everyCase({"serial", makePtyLine})),
                         caseName);
INSTANTIATE_TEST_SUITE_P(SerialPty, TransportInterrupt, ::testing::ValuesIn(everyCall({"serial", makePtyLine})),
                         callName);

}  // namespace zt::contract
