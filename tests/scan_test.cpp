// The library's scan on the in-memory line: which settings it opens and in what order, what
// counts as found, a setting the line refuses, a port or line that fails, a stop, bad addresses.

#include "zentravo/scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memory_line.h"
#include "zentravo/error.h"

namespace {

using zentravo::Errc;
using zentravo::Parity;
using zentravo::ScanFound;
using zentravo::ScanPlan;
using zentravo::ScanResult;
using zentravo::ScanSetting;

// Who answers at one setting: a position for a controller, a negative number for a device that
// answers the report block with that Modbus exception (-2: exception 2).
struct Wire {
    // Keyed by slave address. An address with no entry gets no reply at all, so its probe can end
    // only by timeout.
    std::map<int, int> residents;
    // Any code but none is handed to the transport before the bus is built, so the failure shows
    // when the scan connects, not when it asks for the bus.
    Errc openFails = Errc::none;
    bool hangUpAt = false;  // the line breaks at the first request
};

using World = std::function<Wire(const ScanSetting&)>;

// Builds the device side of one setting. The returned lambda captures copies only, so it stays
// valid after `setup` is gone, and each call starts with fresh devices.
zt::Responder answering(const Wire& setup)
{
    // Shared, so that copies of the lambda answer from the same register devices.
    auto devices = std::make_shared<std::map<int, std::shared_ptr<zt::RegisterDevice>>>();
    std::map<int, int> exceptions;
    for (const auto& [slave, value] : setup.residents) {
        if (value < 0) {
            exceptions[slave] = -value;
            continue;
        }
        auto device = std::make_shared<zt::RegisterDevice>(slave);
        // The position is split over two registers, high word first: 70000 is 0x11170, so 0x0418
        // holds 1 and 0x0419 holds 0x1170 (4464). Negative values never get here, as the branch
        // above took them for exceptions.
        device->set(0x0418, static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) >> 16));
        device->set(0x0419, static_cast<std::uint16_t>(value & 0xFFFF));
        (*devices)[slave] = device;
    }
    const bool hangUp = setup.hangUpAt;
    return [devices, exceptions, hangUp](const zt::Bytes& request) {
        // Checked before the address, so the line breaks whichever slave is asked first, resident
        // or not.
        if (hangUp) {
            return zt::Answer::hangUpAfter();
        }
        const int slave = request.at(0);
        if (const auto e = exceptions.find(slave); e != exceptions.end()) {
            // A Modbus exception reply repeats the function code with its top bit set, then gives
            // the exception code: a request with function 3 would come back as 0x83, and a
            // resident of -2 adds the byte 2.
            return zt::Answer::bytes(zt::withCrc({request[0], static_cast<std::uint8_t>(request[1] | 0x80),
                                                  static_cast<std::uint8_t>(e->second)}));
        }
        if (const auto d = devices->find(slave); d != devices->end()) {
            return d->second->answer(request);
        }
        return zt::Answer::silence();
    };
}

struct Outcome {
    ScanResult result;
    std::vector<std::string> opened;  // each setting's name, in order
    std::vector<std::string> told;    // what the listener heard, in order
};

// The case table compares this text literally, so a change of wording here must be made in the
// expected strings too. A find without a status is one that answered with an exception.
std::string describe(const ScanFound& found, const std::string& port)
{
    return std::to_string(found.slave) + " at " + zentravo::settingName(found.setting, port) + ": " +
           (found.status ? "position " + std::to_string(found.status->position)
                         : "exception " + std::to_string(found.exceptionCode));
}

// Scans `plan` on memory lines that `world` populates; stops when about to probe `stopAt`.
Outcome scanIn(const ScanPlan& plan, const World& world, int stopAt = 0)
{
    Outcome run;
    const zentravo::ScanBusOpener open = [&](const ScanSetting& setting) {
        // Noted as soon as the scan asks for the bus, so a setting whose port then fails to open
        // is still listed.
        run.opened.push_back(zentravo::settingName(setting, plan.port));
        const Wire setup = world(setting);
        auto transport = std::make_unique<zentravo::MemoryTransport>("COM7", answering(setup));
        if (setup.openFails != Errc::none) {
            transport->failOpen(setup.openFails);
        }
        return std::make_shared<zentravo::Bus>(std::move(transport), plan.timeoutSeconds);
    };
    zentravo::StopToken stop;
    zentravo::ScanListener listener;
    listener.progress = [&](const zentravo::ScanProgress& p) {
        // Progress is told before the probe it announces, so a stop requested here keeps that
        // address from being asked. The default of 0 matches no probe, since 0 is not an address a
        // scan accepts.
        if (p.slave == stopAt) {
            stop.request();
        }
    };
    listener.found = [&](const ScanFound& found) { run.told.push_back("found " + describe(found, plan.port)); };
    listener.refused = [&](const zentravo::ScanRefusal& refusal) {
        std::string bauds;
        // The speeds are joined by commas in the order given: 9600 and 19200 become "9600,19200".
        for (const int baud : refusal.bauds) {
            bauds += (bauds.empty() ? "" : ",") + std::to_string(baud);
        }
        run.told.push_back("refused " + zentravo::frameName(refusal.line) + " " + bauds);
    };
    run.result = zentravo::scan(plan, open, listener, stop);
    return run;
}

ScanPlan smallPlan()
{
    // Two speeds by two parities make four settings, and with four addresses each a full serial
    // scan is 16 probes.
    ScanPlan plan;
    plan.port = "COM7";
    plan.slaves = {1, 3, 5, 7};
    plan.bauds = {9600, 19200};
    plan.parities = {Parity::none, Parity::even};
    // Silent addresses are most of a scan: short ones.
    plan.timeoutSeconds = 0.01;
    return plan;
}

bool at(const ScanSetting& s, int baud, Parity parity)
{
    // `serial` is tested first, so the setting of a network port matches no speed or parity.
    return s.serial && s.line.baudRate == baud && s.line.parity == parity;
}

struct Case {
    const char* name;
    // Applied to a fresh small plan before the scan, so one case's change does not reach the next.
    std::function<void(ScanPlan&)> adjust;
    World world;
    int stopAt;
    std::vector<std::string> opened;
    std::vector<std::string> told;  // found and refused, in the order heard
    bool stopped;
    Errc portFailure;  // Errc::none: none
    bool lineFailure;
};

TEST(Scan, EachCaseOpensItsSettingsAndFindsWhatAnswers)
{
    const auto none = [](ScanPlan&) {};
    // Parity is the outer loop and speed the inner one: both speeds without parity come before
    // both with even.
    const std::vector<std::string> all = {"9600 8N1", "19200 8N1", "9600 8E1", "19200 8E1"};
    const Case cases[] = {
        {"nothing on the line: every setting tried, nothing found", none, [](const ScanSetting&) { return Wire{}; },
         0, all, {}, false, Errc::none, false},
        {"a controller at one speed and a device that answers with an exception at another", none,
         [](const ScanSetting& s) {
             if (at(s, 19200, Parity::none)) {
                 return Wire{{{3, 70000}}};
             }
             if (at(s, 9600, Parity::even)) {
                 return Wire{{{5, -2}}};
             }
             return Wire{};
         },
         0, all, {"found 3 at 19200 8N1: position 70000", "found 5 at 9600 8E1: exception 2"}, false, Errc::none,
         false},
        {"a parity the line cannot carry: told once with its speeds, the scan goes on", none,
         [](const ScanSetting& s) {
             // Both even settings fail at this step, yet they are expected as one refusal naming
             // the two speeds, and all four settings are still opened. A failure to open the port,
             // in the next case, ends the scan instead.
             if (s.line.parity == Parity::even) {
                 return Wire{{}, Errc::setStateFailed};
             }
             return at(s, 9600, Parity::none) ? Wire{{{1, 5}}} : Wire{};
         },
         0, all, {"found 1 at 9600 8N1: position 5", "refused 8E1 9600,19200"}, false, Errc::none, false},
        {"a port that cannot be opened ends the scan at once", none,
         [](const ScanSetting&) { return Wire{{}, Errc::openFailed}; }, 0, {"9600 8N1"}, {}, false, Errc::openFailed,
         false},
        {"a line lost during a probe ends the scan", none,
         [](const ScanSetting& s) {
             Wire setup;
             // Only the second setting breaks, so the first is scanned in full and the two even
             // ones are never opened.
             setup.hangUpAt = at(s, 19200, Parity::none);
             return setup;
         },
         0, {"9600 8N1", "19200 8N1"}, {}, false, Errc::none, true},
        {"a stop ends the scan before its probe", none,
         [](const ScanSetting& s) { return at(s, 9600, Parity::none) ? Wire{{{1, 9}, {5, 8}, {7, 6}}} : Wire{}; }, 5,
         {"9600 8N1"}, {"found 1 at 9600 8N1: position 9"}, true, Errc::none, false},
        {"a network port: its addresses once, no serial setting", [](ScanPlan& p) { p.port = "tcp://127.0.0.1:502"; },
         [](const ScanSetting& s) { return s.serial ? Wire{} : Wire{{{7, 42}}}; }, 0, {"tcp://127.0.0.1:502"},
         {"found 7 at tcp://127.0.0.1:502: position 42"}, false, Errc::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanPlan plan = smallPlan();
        c.adjust(plan);
        const Outcome run = scanIn(plan, c.world, c.stopAt);
        EXPECT_EQ(run.opened, c.opened);
        EXPECT_EQ(run.told, c.told);
        EXPECT_EQ(run.result.stopped, c.stopped);
        // An absent failure is read as Errc::none, which lets the table state both outcomes with
        // one field.
        EXPECT_EQ(run.result.portFailure ? run.result.portFailure->code : Errc::none, c.portFailure);
        EXPECT_EQ(run.result.lineFailure.has_value(), c.lineFailure);
        std::size_t found = 0;
        for (const std::string& line : c.told) {
            // A search from position 0 matches only at the start of the text, so refusals are not
            // counted: the parity case hears two lines but has one find.
            found += line.rfind("found ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(run.result.found.size(), found);
    }
}

TEST(Scan, ProgressCountsEachProbeAndWhatWasFound)
{
    ScanPlan plan = smallPlan();
    // With a single setting the count is just the four addresses.
    plan.bauds = {9600};
    plan.parities = {Parity::none};
    std::vector<std::string> progress;
    const zentravo::ScanBusOpener open = [&](const ScanSetting&) {
        return std::make_shared<zentravo::Bus>(
            std::make_unique<zentravo::MemoryTransport>("COM7", answering(Wire{{{3, 1}}})), plan.timeoutSeconds);
    };
    zentravo::ScanListener listener;
    listener.progress = [&](const zentravo::ScanProgress& p) {
        progress.push_back(std::to_string(p.slave) + " " + std::to_string(p.index) + "/" + std::to_string(p.count) +
                           " " + std::to_string(p.found));
    };
    const zentravo::StopToken stop;
    zentravo::scan(plan, open, listener, stop);
    // The last number is what was found before the probe announced: slave 3 answers, but its own
    // line still says 0 and the one for 5 is the first to say 1.
    EXPECT_EQ(progress, (std::vector<std::string>{"1 1/4 0", "3 2/4 0", "5 3/4 1", "7 4/4 1"}));
}

TEST(Scan, AnAddressThatIsNotASlaveAddressIsRefusedBeforeAnyLineIsOpened)
{
    // The values just outside the valid range of 1 to 247 on either side, and a negative one.
    for (const int bad : {0, 248, -1}) {
        SCOPED_TRACE(bad);
        ScanPlan plan = smallPlan();
        // The bad address comes after a good one, so a scan that checked each address only on
        // reaching it would have opened a line for slave 1 first, and the count of opens would
        // show it.
        plan.slaves = {1, bad};
        int opens = 0;
        const zentravo::ScanBusOpener open = [&](const ScanSetting&) {
            ++opens;
            return std::make_shared<zentravo::Bus>(std::make_unique<zentravo::MemoryTransport>("COM7"), 0.01);
        };
        const zentravo::StopToken stop;
        EXPECT_EQ(zt::errorOf([&] { zentravo::scan(plan, open, {}, stop); }).code(), Errc::valueOutOfRange);
        EXPECT_EQ(opens, 0);
    }
}

}  // namespace
