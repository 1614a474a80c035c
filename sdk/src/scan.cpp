/*
 * Searches a port for slaves by reading the status of each planned address at each planned line
 * setting. scan() checks the addresses and hands over to a Scanner, whose run() goes through the
 * settings and calls tryLine() for each one; that opens a bus, probes the addresses in order and
 * adds to one shared result. Listeners hear of progress, finds and refusals while the scan runs,
 * and a stop request or a lost line ends it with what was found so far.
 */
#include "zentravo/scan.h"

#include <utility>

#include "zentravo/recovery.h"
#include "zentravo/slave_address.h"
#include "zentravo/transports.h"

namespace zentravo {

std::vector<int> ScanPlan::allSlaves()
{
    std::vector<int> slaves;
    for (int slave = kFirstSlave; slave <= kLastSlave; ++slave) {
        slaves.push_back(slave);
    }
    return slaves;
}

// Even parity with one stop bit gives "8E1"; a parity neither even nor odd shows as N.
std::string frameName(const LineSettings& line)
{
    const char parity = line.parity == Parity::even ? 'E' : line.parity == Parity::odd ? 'O' : 'N';
    return std::string("8") + parity + (line.stopBits == StopBits::two ? '2' : '1');
}

std::string settingName(const ScanSetting& setting, const std::string& port)
{
    return setting.serial ? std::to_string(setting.line.baudRate) + ' ' + frameName(setting.line) : port;
}

namespace {

// Holds references to the caller's plan, opener, listener and stop token, so it must not outlive
// them. It serves one run(), which moves the result out.
class Scanner {
public:
    Scanner(const ScanPlan& plan, const ScanBusOpener& open, const ScanListener& listener, const StopToken& stop)
        : plan_(plan), open_(open), listener_(listener), stop_(stop)
    {
    }

    ScanResult run()
    {
        // A network port has no baud rate or parity to vary, so one pass is enough. Without a
        // refusal list, a failed connect there is a port failure.
        if (isNetworkPortName(plan_.port)) {
            tryLine(ScanSetting{}, nullptr);
        } else {
            for (const Parity parity : plan_.parities) {
                std::vector<ScanRefusal> refusals;
                bool goOn = true;
                for (const int baud : plan_.bauds) {
                    ScanSetting setting{true, plan_.line};
                    setting.line.baudRate = baud;
                    setting.line.parity = parity;
                    if (!tryLine(setting, &refusals)) {
                        goOn = false;
                        break;
                    }
                }
                if (!goOn) {
                    break;
                }
                // Reported after the parity's last baud rate, so that rates refused for the same
                // reason arrive as one entry.
                for (const ScanRefusal& refusal : refusals) {
                    result_.refusals.push_back(refusal);
                    if (listener_.refused) {
                        listener_.refused(refusal);
                    }
                }
            }
        }
        result_.stopped = stop_.requested();
        return std::move(result_);
    }

private:
    // Asks every address at `setting`. A setting the line refuses is noted in `refusals` and
    // passed over; false when the scan cannot go on: the port cannot be used at all, the line
    // was lost, or a stop was asked for.
    bool tryLine(const ScanSetting& setting, std::vector<ScanRefusal>* refusals)
    {
        const std::shared_ptr<Bus> bus = open_(setting);
        if (plan_.frameObserver) {
            bus->setFrameObserver(plan_.frameObserver);
        }
        bus->setLengthFraming(plan_.lengthFraming);
        ConnectFailure failure;
        if (!bus->connect(failure)) {
            // Only this setting was refused, so the next baud rate may still work; other connect
            // failures end the scan.
            if (failure.code == Errc::setStateFailed && refusals != nullptr) {
                note(*refusals, failure.message, setting.line);
                return true;
            }
            result_.portFailure = failure;
            return false;
        }
        // Used for its retries alone: the scan ends on a line failure instead of reopening. The
        // stop token is passed on so that a stop also cuts short the retries of a silent address.
        RecoveryOptions options;
        options.retries = plan_.retries;
        options.stopRequested = [this] { return stop_.requested(); };
        Recovery recovery(*bus, options);
        for (std::size_t i = 0; i < plan_.slaves.size(); ++i) {
            const int slave = plan_.slaves[i];
            if (listener_.progress) {
                listener_.progress(ScanProgress{setting, slave, i + 1, plan_.slaves.size(), result_.found.size()});
            }
            // After the progress, so that a stop asked for on seeing it ends the scan before this probe.
            if (stop_.requested()) {
                return false;
            }
            Zentravo_p_rtu_Servo servo(bus, slave);
            ScanFound found{slave, setting, std::nullopt, 0};
            try {
                Status status;
                recovery.run([&] { status = servo.readStatus(); });
                found.status = status;
            } catch (const Error& error) {
                // An exception reply still proves that a slave is at this address, so it counts as
                // found, with the code in place of a status.
                if (error.code() == Errc::modbusException) {
                    found.exceptionCode = error.exceptionCode();
                } else if (lineFailure(error)) {
                    result_.lineFailure = error;
                    return false;
                } else {
                    // Other failures, such as a timeout after the last retry, leave the address
                    // out of the result and the scan goes on.
                    continue;
                }
            }
            result_.found.push_back(found);
            if (listener_.found) {
                listener_.found(found);
            }
        }
        // Catches a stop raised during the last probe, after the loop's own check.
        return !stop_.requested();
    }

    // Groups refusals by their message. If 115200 and 230400 fail with the same text, one entry
    // lists both rates and keeps the line settings of the first.
    static void note(std::vector<ScanRefusal>& refusals, const std::string& reason, const LineSettings& line)
    {
        for (ScanRefusal& refusal : refusals) {
            if (refusal.reason == reason) {
                refusal.bauds.push_back(line.baudRate);
                return;
            }
        }
        refusals.push_back({line, reason, {line.baudRate}});
    }

    const ScanPlan& plan_;
    const ScanBusOpener& open_;
    const ScanListener& listener_;
    const StopToken& stop_;
    ScanResult result_;
};

}  // namespace

ScanResult scan(const ScanPlan& plan, const ScanBusOpener& open, const ScanListener& listener, const StopToken& stop)
{
    // The whole list is checked before a bus is opened or the listener hears anything.
    for (const int slave : plan.slaves) {
        checkSlaveAddress(slave);
    }
    return Scanner(plan, open, listener, stop).run();
}

ScanResult scan(const ScanPlan& plan, const ScanListener& listener, const StopToken& stop)
{
    // Capturing the plan by reference is enough, as the opener is used only until this call
    // returns.
    const ScanBusOpener open = [&plan](const ScanSetting& setting) {
        return Bus::open(plan.port, setting.line, plan.timeoutSeconds);
    };
    return scan(plan, open, listener, stop);
}

}  // namespace zentravo
