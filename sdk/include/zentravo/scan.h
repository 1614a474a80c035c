#pragma once
/// \file
/// Finding the controllers on a line: every address asked at every line setting, the same in
/// the tool and the browser console. A probe reads an address's report block (readStatus); an
/// address that answers it, or answers it with a Modbus exception (only a device there sends
/// one), is found; silence or a reply that fails its checks is nothing there, at that setting.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/error.h"
#include "zentravo/serial_transport.h"
#include "zentravo/stop_token.h"

namespace zentravo {

/// Most addresses are silent, and each costs its timeout: a short timeout base for a scan.
constexpr double kScanTimeoutSeconds = 0.05;

/// What a scan tries.
struct ScanPlan {
    /// The port, as Bus::open takes it. A network port has no serial line to vary: its
    /// addresses are asked once, and bauds and parities are not used.
    std::string port;
    /// The addresses, in order; each must be a slave address (zentravo/slave_address.h).
    std::vector<int> slaves = allSlaves();
    /// The speeds, tried in order for each parity.
    std::vector<int> bauds = {9600, 19200, 38400, 57600, 115200};
    /// The parities, each tried with every speed.
    std::vector<Parity> parities = {Parity::none, Parity::even};
    /// The rest of each serial line's settings (its data and stop bits, its mode).
    LineSettings line;
    double timeoutSeconds = kScanTimeoutSeconds;  ///< The timeout base of every probe.
    /// With it a silent address costs the timeout base and 20 ms, not 2.56 s more.
    bool lengthFraming = true;
    /// How many times a probe whose reply failed is asked again.
    int retries = 0;
    /// Sees the frames of every bus the scan opens.
    FrameObserver frameObserver;

    /// kFirstSlave to kLastSlave.
    static std::vector<int> allSlaves();
};

/// One line setting of a scan: a serial line's settings, or for a network port, none.
struct ScanSetting {
    bool serial = false;  ///< False for a network port.
    LineSettings line;    ///< Meaningful when serial.
};

/// "8N1": data bits, parity, stop bits, as the settings are written on a device's label.
std::string frameName(const LineSettings& line);
/// "9600 8N1" for a serial setting; `port` for a network one.
std::string settingName(const ScanSetting& setting, const std::string& port);

/// A controller that answered.
struct ScanFound {
    int slave = 0;         ///< Its address.
    ScanSetting setting;   ///< The setting it answered at.
    /// Its report block; empty when it answered it with a Modbus exception.
    std::optional<Status> status;
    int exceptionCode = 0;  ///< The exception's code when it did.
};

/// The speeds of one parity the line could not be set to, for the same reason.
struct ScanRefusal {
    LineSettings line;       ///< The parity's settings (its speed is the first of bauds).
    std::string reason;      ///< Why, as the line said it.
    std::vector<int> bauds;  ///< The speeds refused.
};

/// Where a scan is: about to probe `slave`, the `index`-th (from 1) of `count` at `setting`.
struct ScanProgress {
    ScanSetting setting;     ///< The setting being tried.
    int slave = 0;           ///< The address about to be asked.
    std::size_t index = 0;   ///< Its place in the setting's addresses, from 1.
    std::size_t count = 0;   ///< The setting's addresses.
    std::size_t found = 0;  ///< Found so far, over every setting.
};

/// What the scan tells as it goes; each may be empty. All are called on the scan's thread.
struct ScanListener {
    std::function<void(const ScanProgress&)> progress;  ///< Before each probe.
    std::function<void(const ScanFound&)> found;        ///< For each controller that answered.
    /// Once a parity's speeds have all been tried: the reasons some of them were refused.
    std::function<void(const ScanRefusal&)> refused;
};

/// How a scan ended and what it found.
struct ScanResult {
    std::vector<ScanFound> found;       ///< Every controller that answered, in the order found.
    std::vector<ScanRefusal> refusals;  ///< The settings the line refused.
    bool stopped = false;  ///< A stop was asked for; the scan ended early.
    /// The port could not be used at all (other than a setting it refused): the scan ended.
    std::optional<ConnectFailure> portFailure;
    /// The line was lost during a probe: the scan ended.
    std::optional<Error> lineFailure;
};

/// Opens a bus for one setting of a scan, not connected yet.
using ScanBusOpener = std::function<std::shared_ptr<Bus>(const ScanSetting& setting)>;

/// Scans plan.port, opening it with Bus::open at each setting. Throws zentravo::Error
/// (Errc::valueOutOfRange) before anything goes to the line when an address is not a slave
/// address. Failures of the line are the result's, not thrown.
ScanResult scan(const ScanPlan& plan, const ScanListener& listener, const StopToken& stop);
/// As scan(plan, listener, stop), with the buses `open` gives.
ScanResult scan(const ScanPlan& plan, const ScanBusOpener& open, const ScanListener& listener,
                const StopToken& stop);

}  // namespace zentravo
