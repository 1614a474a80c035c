#pragma once
// The read rules every transport keeps (zentravo/transport.h: the count, the interval, the total
// timeout), one table run on each transport. A transport takes part with a maker of its Line:
// the transport, open, and a far end that answers the one request with the bytes it is given
// at the times it is given. The makers of the in-memory and the TCP transport are in
// transport_contract_test.cpp; the serial port's, on a pseudo-terminal, in its own POSIX file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "transport_reads.h"
#include "zentravo/transport.h"

namespace zt::contract {

using Bytes = zt::reads::Bytes;
using Ms = zt::reads::Ms;

// Bytes the far end sends `delay` after the chunk before, the first `delay` after the request
// reached it.
struct Chunk {
    Ms delay{0};
    Bytes bytes;
};

// A transport with its far end.
class Line {
public:
    virtual ~Line() = default;
    virtual zentravo::Transport& transport() = 0;
};

// Makes a Line whose far end answers the first request with `answer` (none: silence) and keeps
// the connection up until the Line is destroyed. Fails the test, and returns nothing, when the
// line cannot be made or opened.
using MakeLine = std::function<std::unique_ptr<Line>(std::vector<Chunk> answer)>;

struct Transport {
    const char* name;
    MakeLine make;
};

// Opens `line`: the one place a maker checks open()'s result.
::testing::AssertionResult opened(zentravo::Transport& line);

// Which read the case makes.
enum class Call { read, readExpected };

struct ReadCase {
    const char* name;
    zentravo::Timeouts timeouts;
    std::vector<Chunk> answer;
    std::size_t asked;
    Bytes expected;
    Ms earliest;  // from the write
    Ms latest;    // from the write; the slack past `earliest` widens by the suite's time factor
};

// A failing case is named, not dumped as bytes.
void PrintTo(const Transport& transport, std::ostream* out);
void PrintTo(Call call, std::ostream* out);
void PrintTo(const ReadCase& c, std::ostream* out);

using Param = std::tuple<Transport, Call, ReadCase>;

class TransportRead : public ::testing::TestWithParam<Param> {};

using InterruptParam = std::tuple<Transport, Call>;

class TransportInterrupt : public ::testing::TestWithParam<InterruptParam> {};

// Each call on `transport`, and the name of one ("read").
std::vector<InterruptParam> everyCall(const Transport& transport);
std::string callName(const ::testing::TestParamInfo<InterruptParam>& row);

// Every case, with each call, on `transport`, and the name of one ("Case_read").
std::vector<Param> everyCase(const Transport& transport);
std::string caseName(const ::testing::TestParamInfo<Param>& row);

}  // namespace zt::contract
