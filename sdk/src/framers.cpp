#include "zentravo/framer.h"

#include <cstdint>

#include "zentravo/error.h"

namespace zentravo {

namespace {

using Clock = FrameLine::Clock;

class RtuFramer final : public Framer {
public:
    bool pairsReplies() const override { return false; }

    ModbusFrame exchange(FrameLine& line, const ModbusFrame& request) override
    {
        line.send(request);
        ModbusFrame reply(rtu::kMaxFrameSize);
        const Clock::time_point start = Clock::now();
        const bool lengthFraming = line.lengthFraming();
        std::size_t wanted = lengthFraming ? 2 : reply.size();
        std::size_t count = line.read(reply, 0, wanted, lengthFraming, FrameLine::kOwnLimit);
        if (lengthFraming && count == 2) {
            // Address and function code tell the reply's length; a reply of unknown shape reads on
            // until the silence, as without length framing. The rest keeps the limit one read of
            // the whole reply would have had, so a reply in two reads gets no second timeout base.
            const std::size_t expected = rtu::expectedReplyLength(request, reply[0], reply[1]);
            wanted = expected != 0 ? expected : reply.size();
            count += line.read(reply, count, wanted - count, expected != 0, line.readLimit(start, wanted));
        }
        // A read that ended by its count ended at the reply's last byte, so the line's frame
        // silence is still to come; one that ended by the 50 ms gap or its timeout has had it.
        if (count == wanted) {
            line.replyEnded();
        }
        reply.resize(count);
        if (!reply.empty()) {
            line.observeReply(reply);
        }
        return reply;
    }

    void broadcast(FrameLine& line, const ModbusFrame& request) override { line.send(request); }
};

class MbapFramer final : public Framer {
public:
    bool pairsReplies() const override { return true; }

    ModbusFrame exchange(FrameLine& line, const ModbusFrame& request) override
    {
        const std::uint16_t id = ++transactionId_;
        line.send(mbap::fromRtu(request, id));
        return receive(line, id);
    }

    void broadcast(FrameLine& line, const ModbusFrame& request) override
    {
        line.send(mbap::fromRtu(request, ++transactionId_));
    }

private:
    // The reply to the ADU with `transactionId`, as the RTU frame it carries.
    static ModbusFrame receive(FrameLine& line, std::uint16_t transactionId)
    {
        // One limit for the transaction, the one a silent server gets: the ADUs of other
        // transactions read past meanwhile count against it, so a stream of them cannot hold it.
        const Clock::time_point start = Clock::now();
        const Clock::time_point silentUntil = line.readLimit(start, mbap::kHeaderSize);
        for (bool first = true;; first = false) {
            // The header tells the length of the rest, so the reply ends with its last byte.
            ModbusFrame adu(mbap::kHeaderSize + mbap::kMaxLength);
            std::size_t count =
                line.read(adu, 0, mbap::kHeaderSize, true, first ? FrameLine::kOwnLimit : silentUntil);
            mbap::Header header;
            if (count == mbap::kHeaderSize) {
                header = mbap::parseHeader(adu.data());
                if (header.length >= 2 && header.length <= mbap::kMaxLength) {
                    // The rest of its own reply keeps the limit one read of all of it would have had.
                    const std::size_t rest = header.length - 1u;
                    const Clock::time_point by = header.transactionId == transactionId
                                                     ? line.readLimit(start, mbap::kHeaderSize + rest)
                                                     : silentUntil;
                    count += line.read(adu, count, rest, true, by);
                }
            }
            adu.resize(count);
            if (!adu.empty()) {
                line.observeReply(adu);
            }
            if (count == 0) {
                throw Error(Errc::timeout, "Read timeout (no data)");
            }
            if (count < mbap::kHeaderSize) {
                throw Error(Errc::responseTooShort, "Response too short");
            }
            if (header.protocolId != 0) {
                throw Error(Errc::protocolMismatch, "Response protocol id mismatch");
            }
            if (header.length < 2 || count != mbap::kHeaderSize - 1 + header.length) {
                throw Error(Errc::lengthMismatch, "Response data length mismatch");
            }
            if (header.transactionId == transactionId) {
                return mbap::toRtu(adu);
            }
            // The answer to an earlier request that gave up: not this one's; the wait for this
            // one's goes on within what is left of the limit.
        }
    }

    std::uint16_t transactionId_ = 0;
};

}  // namespace

std::unique_ptr<Framer> makeRtuFramer()
{
    return std::make_unique<RtuFramer>();
}

std::unique_ptr<Framer> makeMbapFramer()
{
    return std::make_unique<MbapFramer>();
}

std::unique_ptr<Framer> makeFramer(Framing framing)
{
    return framing == Framing::mbap ? makeMbapFramer() : makeRtuFramer();
}

}  // namespace zentravo
