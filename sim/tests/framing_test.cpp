// Finding requests in what arrives over TCP: RTU frames by length alone, Modbus TCP by the MBAP
// header; how each gets back in step after bytes it cannot use.

#include <gtest/gtest.h>

#include "zentravo/modbus_rtu.h"
#include "zentravo/sim/framing.h"

#include "memory_line.h"

namespace rtu = zentravo::rtu;
using namespace zentravo::sim;

namespace {

// Each push gets this same moment, so no frame here can be cut because time has passed.
const Framer::Clock::time_point t0{};

ModbusFrame join(std::initializer_list<ModbusFrame> parts)
{
    ModbusFrame all;
    for (const ModbusFrame& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// What `framer` makes of `stream` pushed in pieces of `chunk` bytes (0: all at once).
std::vector<Received> feed(Framer& framer, const ModbusFrame& stream, std::size_t chunk)
{
    std::vector<Received> out;
    // With chunk 0 the step is the whole stream. An empty stream gives step 0, but then the loop
    // body never runs.
    const std::size_t step = chunk == 0 ? stream.size() : chunk;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        // The last piece may be shorter: 39 bytes in pieces of 5 end with one of 4.
        const std::size_t n = std::min(step, stream.size() - at);
        for (Received& received : framer.push(stream.data() + at, n, t0)) {
            out.push_back(std::move(received));
        }
    }
    return out;
}

}  // namespace

TEST(RtuStreamFramer, CutsByLengthHoweverTheStreamIsSplit)
{
    const ModbusFrame read = rtu::buildReadHoldingRegisters(2, 0x0418, 2);
    const ModbusFrame motion = rtu::buildWriteMultipleRegisters(3, 0x0102, {0, 9000, 50, 25, 60, 60, 1});
    const ModbusFrame single = rtu::buildWriteSingleRegister(1, 0x0108, 1);
    const ModbusFrame stream = join({read, motion, single});
    // The frames are 8, 23 and 8 bytes long. Pieces of 7 leave the first frame one byte short, 8
    // end exactly with it, and 9 bring one byte of the next.
    for (const std::size_t chunk : {0u, 1u, 2u, 5u, 7u, 8u, 9u}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        const std::unique_ptr<Framer> framer = makeRtuStreamFramer();
        const std::vector<Received> got = feed(*framer, stream, chunk);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].frame, read);
        EXPECT_EQ(got[1].frame, motion);
        EXPECT_EQ(got[2].frame, single);
        EXPECT_FALSE(got[0].transactionId);
        // No silence on a stream: nothing waits on one.
        EXPECT_FALSE(framer->silenceEnds());
        // RTU over a stream has no envelope, so the reply goes out unchanged.
        EXPECT_EQ(framer->wrap(read, got[0]), read);
    }
}

TEST(RtuStreamFramer, BadCrcDropsWhatElseArrivedAndTheNextBytesStartAFrame)
{
    ModbusFrame spoiled = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    // Flipping the last byte spoils the CRC but leaves the length right, so the frame is still cut
    // where it should be.
    spoiled.back() ^= 0xFF;
    const ModbusFrame good = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    const std::unique_ptr<Framer> framer = makeRtuStreamFramer();

    // A stray byte puts every length out of step: the first cut fails its CRC and the rest of
    // that arrival goes with it.
    const ModbusFrame stray = join({{0x00}, good});
    std::vector<Received> got = framer->push(stray.data(), stray.size(), t0);
    ASSERT_EQ(got.size(), 2u);
    // The misaligned cut is still passed on as a request, its CRC left for the slave to refuse.
    // The ninth byte comes back as a separate entry that is no request and carries a note.
    EXPECT_TRUE(got[0].isRequest());
    EXPECT_EQ(got[0].frame, ModbusFrame(stray.begin(), stray.begin() + 8));
    EXPECT_FALSE(got[1].isRequest());
    EXPECT_EQ(got[1].wire, ModbusFrame(stray.begin() + 8, stray.end()));
    EXPECT_EQ(got[1].note, "dropped after a bad CRC");

    got = framer->push(good.data(), good.size(), t0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, good);

    // A bad CRC at the end of an arrival drops nothing more.
    got = framer->push(spoiled.data(), spoiled.size(), t0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, spoiled);
}

TEST(RtuStreamFramer, UnknownFunctionTakesWhatHasArrived)
{
    // The framer has no length rule for function 0x11, so all four bytes that arrived together
    // become the frame.
    ModbusFrame reportId{0x01, 0x11};
    rtu::appendCrc(reportId);
    const std::unique_ptr<Framer> framer = makeRtuStreamFramer();
    const std::vector<Received> got = framer->push(reportId.data(), reportId.size(), t0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, reportId);

    // A partial frame is forgotten by reset(), as by a new connection.
    const ModbusFrame read = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    // Five of eight bytes give no frame yet. Without the reset they would be taken as the start of
    // the next one and put it out of step.
    EXPECT_TRUE(framer->push(read.data(), 5, t0).empty());
    framer->reset();
    EXPECT_EQ(feed(*framer, read, 0).at(0).frame, read);
}

TEST(MbapFramer, TakesEachAduWholeAndAnswersWithItsTransactionId)
{
    const ModbusFrame first = zt::adu(0x1234, {0x02, 0x03, 0x04, 0x18, 0x00, 0x02}, 0);
    const ModbusFrame second = zt::adu(0x0001, {0x03, 0x06, 0x01, 0x04, 0x00, 0x21}, 0);
    const ModbusFrame stream = join({first, second});
    // Each ADU is 12 bytes: six of header fields, then the unit and five more. Pieces of 7 end
    // just after the unit, 12 fall on the boundary, and 13 reach one byte into the second ADU.
    for (const std::size_t chunk : {0u, 1u, 3u, 7u, 12u, 13u}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        const std::unique_ptr<Framer> framer = makeMbapFramer();
        const std::vector<Received> got = feed(*framer, stream, chunk);
        ASSERT_EQ(got.size(), 2u);
        // The framer hands on the RTU form with a CRC added, so requests look the same whichever
        // way they came; wire keeps the bytes as they arrived.
        EXPECT_EQ(got[0].frame, rtu::buildReadHoldingRegisters(2, 0x0418, 2));
        EXPECT_EQ(got[0].wire, first);
        EXPECT_EQ(got[0].transactionId, 0x1234);
        EXPECT_EQ(got[1].frame, rtu::buildWriteSingleRegister(3, 0x0104, 0x21));
        EXPECT_EQ(got[1].transactionId, 0x0001);

        ModbusFrame reply{0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
        rtu::appendCrc(reply);
        // wrap() takes the CRC off again and puts the header in front: the request's transaction
        // id 0x1234, protocol 0 and length 7 for the seven bytes that follow.
        EXPECT_EQ(framer->wrap(reply, got[0]),
                  (ModbusFrame{0x12, 0x34, 0x00, 0x00, 0x00, 0x07, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    }
}

TEST(MbapFramer, DropsOtherProtocolsAndBadLengths)
{
    const ModbusFrame good = zt::adu(7, {0x01, 0x03, 0x04, 0x18, 0x00, 0x02}, 0);
    struct Case {
        const char* what;
        ModbusFrame before;
        std::string note;
        bool goodSurvives;  // the good ADU after it in the same arrival is still taken
    };
    // With a foreign protocol id the length still counts, so just that ADU is skipped and the good
    // one behind it is found. A bad length leaves no way to tell where the next ADU starts, so the
    // whole arrival is dropped.
    const Case cases[] = {
        {"protocol id 1", zt::adu(5, {0x01, 0x03, 0x04, 0x18, 0x00, 0x02}, 1), "dropped: protocol id 1", true},
        {"protocol id 0xFFFF", zt::adu(5, {0x01, 0x03}, 0xFFFF), "dropped: protocol id 65535", true},
        {"length 0", zt::adu(5, {}, 0), "dropped: bad length 0", false},
        {"length 1", {0, 5, 0, 0, 0, 1, 0x01}, "dropped: bad length 1", false},
        {"length 255", {0, 5, 0, 0, 0, 0xFF, 0x01}, "dropped: bad length 255", false},
        {"length 0xFFFF", {0, 5, 0, 0, 0xFF, 0xFF, 0x01}, "dropped: bad length 65535", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Framer> framer = makeMbapFramer();
        const ModbusFrame stream = join({c.before, good});
        std::vector<Received> got = framer->push(stream.data(), stream.size(), t0);
        ASSERT_EQ(got.size(), c.goodSurvives ? 2u : 1u);
        EXPECT_FALSE(got[0].isRequest());
        EXPECT_EQ(got[0].note, c.note);
        // The dropped entry shows exactly what was lost: the one foreign ADU, or everything in the
        // arrival including the good one.
        EXPECT_EQ(got[0].wire, c.goodSurvives ? c.before : stream);
        if (c.goodSurvives) {
            EXPECT_EQ(got[1].wire, good);
        }
        // Either way the next ADU is found.
        got = framer->push(good.data(), good.size(), t0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].transactionId, 7);
    }
}
