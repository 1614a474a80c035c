/*
 * Drives one controller through a Modbus bus: its methods turn positions, speeds and forces into
 * register requests, and the bus checks them and runs them one at a time under its lock. That lock
 * lets the monitor thread and direct callers use one client's bus together, a whole transaction at
 * a time. The monitor thread polls until a flag clears, and a condition variable cuts its pause
 * short; starting, stopping and joining it are serialized by one mutex. The group start at the end
 * works in phases: read all positions, load all targets untriggered, then broadcast one trigger,
 * so a failure while loading can still be undone before anything moves.
 */
#include "Zentravo_p_rtu_Servo.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

#include "milliseconds.h"
#include "zentravo/registers.h"

namespace {

namespace reg = zentravo::registers;

// Masking keeps the two's complement bits of a negative value: -2 becomes 0xFFFE, which
// joinPosition() or a cast to int16_t turns back into -2.
std::uint16_t low16(long long value)
{
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

// A value that goes on the wire as one register: refused unless 16 bits hold it, signed or not,
// so the value sent is always the one named.
std::uint16_t registerValue(const char* name, int value)
{
    // The range joins the signed and the unsigned one, so -1 and 65535 both pass and both go out
    // as 0xFFFF.
    if (value < -32768 || value > 65535) {
        throw zentravo::Error(zentravo::Errc::valueOutOfRange, std::string("Value out of range: ") + name + " " +
                                                                   std::to_string(value) + " (-32768 to 65535)");
    }
    return low16(value);
}

// 8 data bits, no parity, one stop bit: the line of the constructor that names a port.
zentravo::LineSettings lineOf(int baudRate)
{
    zentravo::LineSettings line;
    line.baudRate = baudRate;
    return line;
}

// What connect() says, and lastConnectFailure() gives, for a port-name client whose address
// no request may carry.
zentravo::ConnectFailure addressFailure(int slaveId)
{
    zentravo::ConnectFailure failure;
    failure.code = zentravo::Errc::valueOutOfRange;
    failure.message = "Invalid slave address: " + std::to_string(slaveId) + " (" +
                      std::to_string(zentravo::kFirstSlave) + " to " + std::to_string(zentravo::kLastSlave) + ")";
    return failure;
}

// The shared-bus constructor's address, refused before the client takes the bus.
int checkedSlave(int slaveId)
{
    zentravo::checkSlaveAddress(slaveId);
    return slaveId;
}

std::int32_t joinPosition(std::uint16_t high, std::uint16_t low)
{
    // The shift is done unsigned because a high word of 0x8000 or more would overflow a signed
    // int. Words 0x0001 and 0x0002 give 65538; 0xFFFF and 0xFFFE give -2.
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) | low);
}

}  // namespace

// A bad address is not refused here: connect() reports it and returns false, and a register
// request with it throws from the bus.
Zentravo_p_rtu_Servo::Zentravo_p_rtu_Servo(std::string portName, int slave, int baudRate, double timeoutSeconds)
    : slaveId(slave), busHandle(zentravo::Bus::open(portName, lineOf(baudRate), timeoutSeconds)), ownsBus(true)
{
    // Replies end 50 ms after their last byte, as they always have for this constructor: the
    // demo's output and timing rest on it.
    busHandle->setLengthFraming(false);
}

// Leaves the bus's framing setting as found and, with ownsBus false, leaves the line open on
// destruction for the bus's other clients.
Zentravo_p_rtu_Servo::Zentravo_p_rtu_Servo(std::shared_ptr<zentravo::Bus> bus, int slave)
    : slaveId(checkedSlave(slave)), busHandle(std::move(bus)), ownsBus(false)
{
}

Zentravo_p_rtu_Servo::~Zentravo_p_rtu_Servo()
{
    // The monitor thread runs on this object's members, so it must be joined before they go;
    // destroying a std::thread that is still joinable would also terminate the program.
    stopMonitoring();
    if (ownsBus) {
        disconnect();
    }
}

bool Zentravo_p_rtu_Servo::connect()
{
    // Only the port-name constructor gets here with such an address: it must not throw.
    if (!zentravo::isSlaveAddress(slaveId)) {
        print(zentravo::Channel::err, addressFailure(slaveId).message);
        return false;
    }
    // The bus fills this caller's own object, so a connect by another thread on a shared bus
    // cannot change the message printed here.
    zentravo::ConnectFailure failure;
    if (busHandle->connect(failure)) {
        return true;
    }
    print(zentravo::Channel::err, failure.message);
    return false;
}

zentravo::ConnectFailure Zentravo_p_rtu_Servo::lastConnectFailure() const
{
    // With such an address connect() never reaches the bus, which therefore has no record of the
    // failure; it is built again here.
    if (!zentravo::isSlaveAddress(slaveId)) {
        return addressFailure(slaveId);
    }
    return busHandle->lastConnectFailure();
}

void Zentravo_p_rtu_Servo::disconnect()
{
    // Closes the line for every client of a shared bus, and may first wait out a late reply to a
    // failed request.
    busHandle->disconnect();
}

void Zentravo_p_rtu_Servo::throwError(const std::string& message)
{
    throw zentravo::Error(zentravo::Errc::other, message);
}

std::uint16_t Zentravo_p_rtu_Servo::calculateCRC(const ModbusFrame& bytes)
{
    return zentravo::rtu::crc16(bytes);
}

RegisterValues Zentravo_p_rtu_Servo::readHoldingRegisters(std::uint16_t first, int count)
{
    return busHandle->readHoldingRegisters(slaveId, first, count);
}

void Zentravo_p_rtu_Servo::writeSingleRegister(std::uint16_t reg, std::uint16_t value)
{
    busHandle->writeSingleRegister(slaveId, reg, value);
}

void Zentravo_p_rtu_Servo::writeMultipleRegisters(std::uint16_t first, const RegisterValues& values)
{
    busHandle->writeMultipleRegisters(slaveId, first, values);
}

void Zentravo_p_rtu_Servo::moveTo(std::int32_t position, int speed, int force, int paramA, int paramB,
                                  bool trigger)
{
    // The values follow the register order from kMotionBlock on. All of them are checked while the
    // list is built, so one out of range throws before anything is sent. Position -2 is sent as
    // 0xFFFF, 0xFFFE.
    writeMultipleRegisters(reg::kMotionBlock,
                           {low16(position >> 16), low16(position), registerValue("speed", speed),
                            registerValue("force", force), registerValue("paramA", paramA),
                            registerValue("paramB", paramB), static_cast<std::uint16_t>(trigger ? 1 : 0)});
    // Reached only when the write did not throw, so the line is not printed for a move that
    // failed.
    if (trigger) {
        print(zentravo::Channel::out, "已触发运动到位置 " + std::to_string(position) + "，速度 " +
                                          std::to_string(speed) + "%，力 " + std::to_string(force) + "%");
    }
}

void Zentravo_p_rtu_Servo::setTargetPosition(std::int32_t position)
{
    // Both words go in one request, so no other request on the bus can come between the halves.
    writeMultipleRegisters(reg::kTargetPositionHigh, {low16(position >> 16), low16(position)});
}

void Zentravo_p_rtu_Servo::setSpeed(int value)
{
    writeSingleRegister(reg::kSpeed, registerValue("speed", value));
}

void Zentravo_p_rtu_Servo::setForce(int value)
{
    writeSingleRegister(reg::kForce, registerValue("force", value));
}

void Zentravo_p_rtu_Servo::setMotionParamA(int value)
{
    writeSingleRegister(reg::kMotionParamA, registerValue("paramA", value));
}

void Zentravo_p_rtu_Servo::setMotionParamB(int value)
{
    writeSingleRegister(reg::kMotionParamB, registerValue("paramB", value));
}

void Zentravo_p_rtu_Servo::triggerMotion()
{
    writeSingleRegister(reg::kTrigger, 1);
}

std::int32_t Zentravo_p_rtu_Servo::readPosition()
{
    // Read in one request: with two, a move from 65535 to 65536 in between could pair the old high
    // word 0 with the new low word 0 and give 0.
    const RegisterValues words = readHoldingRegisters(reg::kReportedPositionHigh, 2);
    return joinPosition(words[0], words[1]);
}

std::int32_t Zentravo_p_rtu_Servo::readTargetPosition()
{
    const RegisterValues words = readHoldingRegisters(reg::kTargetPositionHigh, 2);
    return joinPosition(words[0], words[1]);
}

std::uint16_t Zentravo_p_rtu_Servo::readRegister(std::uint16_t reg)
{
    return readHoldingRegisters(reg, 1)[0];
}

int Zentravo_p_rtu_Servo::readSpeed()
{
    // The register holds a signed value: 0xFFFF is -1, not 65535.
    return static_cast<std::int16_t>(readRegister(reg::kReportedSpeed));
}

int Zentravo_p_rtu_Servo::readCurrent()
{
    return static_cast<std::int16_t>(readRegister(reg::kReportedCurrent));
}

zentravo::Status Zentravo_p_rtu_Servo::readStatus()
{
    // One transaction for all the values, so they come from the same reply, in the order position
    // high, position low, speed, current.
    const RegisterValues words = readHoldingRegisters(reg::kReportBlock, reg::kReportBlockSize);
    zentravo::Status status;
    status.position = joinPosition(words[0], words[1]);
    status.speed = static_cast<std::int16_t>(words[2]);
    status.current = static_cast<std::int16_t>(words[3]);
    return status;
}

void Zentravo_p_rtu_Servo::setOutput(zentravo::LineSink sink)
{
    output = std::move(sink);
}

// Runs on the caller's thread and, from monitorLoop(), on the monitor's, so a sink must cope with
// both. Without a sink the line is dropped.
void Zentravo_p_rtu_Servo::print(zentravo::Channel channel, const std::string& line) const
{
    if (output) {
        output(channel, line);
    }
}

void Zentravo_p_rtu_Servo::setFrameObserver(FrameObserver observer)
{
    // The observer belongs to the bus: it sees the frames of all clients sharing it and replaces
    // the one set before.
    busHandle->setFrameObserver(std::move(observer));
}

void Zentravo_p_rtu_Servo::setLengthFraming(bool on)
{
    busHandle->setLengthFraming(on);
}

void Zentravo_p_rtu_Servo::startMonitoring(double intervalSeconds)
{
    // The empty handler makes monitorLoop() print each reading instead of handing over samples.
    startMonitoring(intervalSeconds, nullptr);
}

void Zentravo_p_rtu_Servo::startMonitoring(double intervalSeconds, zentravo::SampleHandler onSample)
{
    const std::lock_guard<std::mutex> lock(monitorMutex);
    if (monitoring) {
        // A start while the monitor runs changes nothing: the first interval and handler stay in
        // force.
        return;
    }
    // A monitor its own handler stopped may still be ending.
    joinMonitor();
    // Set before the thread exists, since monitorLoop() tests it first and would otherwise end at
    // once.
    monitoring = true;
    try {
        monitorThread = std::thread(&Zentravo_p_rtu_Servo::monitorLoop, this, intervalSeconds, std::move(onSample));
    } catch (...) {
        // No thread runs, so the client must not claim to be monitoring.
        monitoring = false;
        throw;
    }
    print(zentravo::Channel::out, "实时监控已启动。");
}

void Zentravo_p_rtu_Servo::stopMonitoring()
{
    // Tested before monitorMutex is taken: another thread may hold that mutex while it joins this
    // one, and waiting for it here would deadlock. With no loop running the stored id is the empty
    // one, which matches no running thread.
    if (std::this_thread::get_id() == monitorThreadId.load()) {
        // From the monitor's own handler: it cannot wait for itself. The loop ends after this
        // pass; the next stop, start or the destructor waits for it and says it stopped.
        endMonitorLoop();
        return;
    }
    const std::lock_guard<std::mutex> lock(monitorMutex);
    if (monitoring) {
        endMonitorLoop();
        // A stop of a running monitor thus takes at least 200 ms; it is the join below that
        // guarantees the loop has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (!monitorThread.joinable()) {
        // Never started, or already joined: nothing to wait for and nothing to announce.
        return;
    }
    joinMonitor();
}

void Zentravo_p_rtu_Servo::endMonitorLoop()
{
    {
        // Under wakeMutex, so the loop cannot miss it between its check and its wait.
        const std::lock_guard<std::mutex> wakeLock(wakeMutex);
        monitoring = false;
    }
    wake.notify_all();
}

void Zentravo_p_rtu_Servo::joinMonitor()
{
    // Called with monitorMutex held. After the join the thread is no longer joinable, so each
    // started monitor is announced as stopped once.
    if (monitorThread.joinable()) {
        monitorThread.join();
        print(zentravo::Channel::out, "实时监控已停止。");
    }
}

void Zentravo_p_rtu_Servo::monitorLoop(double intervalSeconds, zentravo::SampleHandler onSample)
{
    const std::chrono::milliseconds pause(zentravo::toMilliseconds(intervalSeconds));
    // Stored before the first pass, so a handler that calls stopMonitoring() is recognised from
    // its first sample on.
    monitorThreadId = std::this_thread::get_id();
    while (monitoring) {
        try {
            if (onSample) {
                zentravo::Sample sample;
                // A failed read still reaches the handler, as a sample carrying the error. What
                // the handler itself throws goes to the outer catch.
                try {
                    sample.status = readStatus();
                } catch (const zentravo::Error& error) {
                    sample.error = error;
                }
                sample.time = std::chrono::system_clock::now();
                onSample(sample);
            } else {
                // Three separate transactions, so the values are not from one instant, and a
                // failure in one of them replaces the whole line with an error line.
                const std::int32_t position = readPosition();
                const int speed = readSpeed();
                const int current = readCurrent();
                std::ostringstream line;
                line << "[实时数据] 位置: " << std::setw(6) << position << ", 速度: " << std::setw(3) << speed
                     << ", 电流: " << std::setw(3) << current;
                print(zentravo::Channel::out, line.str());
            }
        } catch (const std::exception& error) {
            // One failed pass costs one line and monitoring goes on; an exception leaving the
            // thread function would terminate the program.
            print(zentravo::Channel::out, std::string("监控错误: ") + error.what());
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        // The predicate is tested before waiting, so a stop made during the pass ends the loop
        // without a pause. The interval is counted from the end of a pass, so the period is longer
        // than it by the time the pass took.
        wake.wait_for(lock, pause, [this] { return !monitoring; });
    }
    // The system may reuse the id after the join, and stopMonitoring() would then take an
    // unrelated thread for the monitor.
    monitorThreadId = std::thread::id();
}

void zentravo::triggerTogether(Bus& bus)
{
    // A broadcast gets no reply, so returning means the trigger was sent, not that a controller
    // acted on it.
    bus.broadcastWriteSingleRegister(reg::kTrigger, 1);
}

namespace {

std::string slaveNames(const std::vector<int>& slaves)
{
    std::string names = slaves.size() > 1 ? "slaves " : "slave ";
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        names += (i == 0 ? "" : ", ") + std::to_string(slaves[i]);
    }
    return names;
}

// "slave 1 put back at its position"; "slave 3 could not be put back (Read timeout (no data)) and
// may still start on a later broadcast of the trigger"; joined by "; ".
std::string aftermathText(const std::vector<int>& putBack,
                          const std::vector<std::pair<int, zentravo::Error>>& notPutBack)
{
    std::string text;
    if (!putBack.empty()) {
        text = slaveNames(putBack) +
               (putBack.size() > 1 ? " put back at their positions" : " put back at its position");
    }
    for (const auto& failed : notPutBack) {
        text += (text.empty() ? "" : "; ") + std::string("slave ") + std::to_string(failed.first) +
                " could not be put back (" + failed.second.detail() +
                ") and may still start on a later broadcast of the trigger";
    }
    return text;
}

// For example "slave 2: Read timeout (no data); no motion started; slave 1 put back at its
// position". The last part is left out when there was nothing to put back.
std::string groupStartDetail(int slave, const zentravo::Error& cause, const std::string& aftermath)
{
    std::string detail = "slave " + std::to_string(slave) + ": " + cause.detail() + "; no motion started";
    if (!aftermath.empty()) {
        detail += "; " + aftermath;
    }
    return detail;
}

// A failed write the slave cannot have acted on: refused before sending, or refused by it.
bool surelyNotWritten(zentravo::Errc code)
{
    // With other codes, such as a read timeout, the write may have arrived and only its reply been
    // lost, so the slave must count as loaded.
    return code == zentravo::Errc::valueOutOfRange || code == zentravo::Errc::notConnected ||
           code == zentravo::Errc::modbusException;
}

}  // namespace

// The base class is initialised first, so its text is built from the lists before they are moved
// into the members. Code and exception code are the cause's, so a handler for Error can treat both
// alike.
zentravo::GroupStartError::GroupStartError(int slave, const Error& cause, std::vector<int> putBack,
                                           std::vector<std::pair<int, Error>> notPutBack)
    : Error(cause.code(), groupStartDetail(slave, cause, aftermathText(putBack, notPutBack)), cause.exceptionCode()),
      slave_(slave),
      cause_(cause),
      putBack_(std::move(putBack)),
      notPutBack_(std::move(notPutBack))
{
}

std::string zentravo::GroupStartError::aftermath() const
{
    return aftermathText(putBack_, notPutBack_);
}

void zentravo::startTogether(Bus& bus, const std::vector<Zentravo_p_rtu_Servo*>& group, const MotionBlock& motion,
                             const TransactionRunner& run)
{
    // A runner must have finished the transaction when it returns: the lambdas capture locals by
    // reference, and the next step uses their results.
    const auto transact = [&run](const std::function<void()>& transaction) {
        if (run) {
            run(transaction);
        } else {
            transaction();
        }
    };
    // The whole group is checked before the first request, so a member on another bus causes no
    // traffic at all.
    for (const Zentravo_p_rtu_Servo* member : group) {
        if (member->bus().get() != &bus) {
            throw Error(Errc::valueOutOfRange, "slave " + std::to_string(member->slave()) +
                                                   ": not on the bus of the start together");
        }
    }
    // Without this the broadcast would still go out and could start controllers loaded earlier by
    // someone else.
    if (group.empty()) {
        return;
    }
    // Read before any target is loaded, so a failure here leaves nothing to put back. Entry i
    // belongs to group[i].
    std::vector<std::int32_t> positions;
    positions.reserve(group.size());
    for (Zentravo_p_rtu_Servo* member : group) {
        try {
            transact([&] { positions.push_back(member->readPosition()); });
        } catch (const Error& error) {
            throw GroupStartError(member->slave(), error, {}, {});
        }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        try {
            transact([&] {
                group[i]->moveTo(motion.position, motion.speed, motion.force, motion.paramA, motion.paramB, false);
            });
        } catch (const Error& error) {
            // With three members and a failure at i = 1, a timeout gives 2, so members 0 and 1 are
            // put back; an exception reply gives 1, so only member 0 is. A speed out of range
            // fails at i = 0 and gives 0.
            const std::size_t loaded = surelyNotWritten(error.code()) ? i : i + 1;
            std::vector<int> putBack;
            std::vector<std::pair<int, Error>> notPutBack;
            for (std::size_t j = 0; j < loaded; ++j) {
                // Loads the position read earlier as the target, so a later trigger finds the
                // slave already there. A failure is recorded and the loop goes on, so one silent
                // slave does not keep the others from being put back.
                try {
                    transact([&] {
                        group[j]->moveTo(positions[j], motion.speed, motion.force, motion.paramA, motion.paramB,
                                         false);
                    });
                    putBack.push_back(group[j]->slave());
                } catch (const Error& failure) {
                    notPutBack.emplace_back(group[j]->slave(), failure);
                }
            }
            throw GroupStartError(group[i]->slave(), error, std::move(putBack), std::move(notPutBack));
        }
    }
    // Reached only when every member has accepted its target. An Error from the broadcast is
    // passed on as it is, and the targets stay loaded.
    triggerTogether(bus);
}
