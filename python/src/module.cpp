// The Python module zentravo._zentravo: the SDK's bus and controller client as they are, with
// Python's names. Every check, frame and wait is the library's; this file converts, refusing as
// ValueOutOfRange a number the C++ parameter could not hold.
//
// The GIL is released around every call that may wait on the line or on the bus's lock, and
// every callback into Python takes it back. That order matters: the frame observer runs under
// the bus's lock, so a thread that held the GIL while waiting for that lock would deadlock.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/motion.h"
#include "zentravo/recovery.h"
#include "zentravo/serial_transport.h"
#include "zentravo/slave_address.h"

namespace py = pybind11;

namespace zentravo_python {

// A Python int (or an object with __index__) as given, so that a value no C++ parameter type
// holds reaches a range check of its own instead of pybind11's TypeError.
struct Int {
    py::int_ value;
};

// The module's enumerations are enum.IntEnum classes made in bindEnums, found by their names.
template <typename E>
struct EnumName;
template <>
struct EnumName<zentravo::Errc> {
    static constexpr const char* text = "Errc";
};
template <>
struct EnumName<zentravo::Parity> {
    static constexpr const char* text = "Parity";
};
template <>
struct EnumName<zentravo::StopBits> {
    static constexpr const char* text = "StopBits";
};
template <>
struct EnumName<zentravo::FrameSilence> {
    static constexpr const char* text = "FrameSilence";
};
template <>
struct EnumName<zentravo::Channel> {
    static constexpr const char* text = "Channel";
};
template <>
struct EnumName<zentravo::FrameDirection> {
    static constexpr const char* text = "FrameDirection";
};

template <typename E>
py::object enumClass()
{
    return py::module_::import("zentravo._zentravo").attr(EnumName<E>::text);
}

}  // namespace zentravo_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zentravo_python::Int> {
    PYBIND11_TYPE_CASTER(zentravo_python::Int, const_name("int"));

    bool load(handle source, bool)
    {
        if (!source || PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr())) {
            return false;
        }
        PyObject* index = PyNumber_Index(source.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            return false;
        }
        value.value = reinterpret_steal<int_>(index);
        return true;
    }

    static handle cast(const zentravo_python::Int& source, return_value_policy, handle)
    {
        return source.value.inc_ref();
    }
};

// Takes only members of the enumeration's own class, as a typed enumeration would.
template <typename E>
struct IntEnumCaster {
    PYBIND11_TYPE_CASTER(E, const_name("IntEnum"));

    bool load(handle source, bool)
    {
        if (!source || !isinstance(source, zentravo_python::enumClass<E>())) {
            return false;
        }
        value = static_cast<E>(source.cast<int>());
        return true;
    }

    static handle cast(E source, return_value_policy, handle)
    {
        return zentravo_python::enumClass<E>()(static_cast<int>(source)).release();
    }
};

template <>
struct type_caster<zentravo::Errc> : IntEnumCaster<zentravo::Errc> {
    static constexpr auto name = const_name("Errc");
};
template <>
struct type_caster<zentravo::Parity> : IntEnumCaster<zentravo::Parity> {
    static constexpr auto name = const_name("Parity");
};
template <>
struct type_caster<zentravo::StopBits> : IntEnumCaster<zentravo::StopBits> {
    static constexpr auto name = const_name("StopBits");
};
template <>
struct type_caster<zentravo::FrameSilence> : IntEnumCaster<zentravo::FrameSilence> {
    static constexpr auto name = const_name("FrameSilence");
};
template <>
struct type_caster<zentravo::Channel> : IntEnumCaster<zentravo::Channel> {
    static constexpr auto name = const_name("Channel");
};
template <>
struct type_caster<zentravo::FrameDirection> : IntEnumCaster<zentravo::FrameDirection> {
    static constexpr auto name = const_name("FrameDirection");
};

// A status is the pure-Python named tuple zentravo.Status: unpacked, compared, hashed, pickled.
template <>
struct type_caster<zentravo::Status> {
    PYBIND11_TYPE_CASTER(zentravo::Status, const_name("Status"));

    bool load(handle, bool) { return false; }

    static handle cast(const zentravo::Status& status, return_value_policy, handle)
    {
        return module_::import("zentravo._values")
            .attr("Status")(status.position, status.speed, status.current)
            .release();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace {

using zentravo_python::Int;

// Refused as the library refuses a value it checks: ValueOutOfRange, in its words.
[[noreturn]] void outOfRange(const std::string& name, const py::handle& value, long long low, long long high)
{
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    const std::string shown = py::str(value).cast<std::string>();
    throw zentravo::Error(zentravo::Errc::valueOutOfRange,
                          "Value out of range: " + name + " " + shown + " (" + range + ")");
}

// An argument whose range only the wire sets: checked here.
long long inRange(const Int& argument, const std::string& name, long long low, long long high)
{
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(argument.value.ptr(), &overflow);
    if (overflow != 0 || number < low || number > high) {
        outOfRange(name, argument.value, low, high);
    }
    return number;
}

std::uint16_t word(const Int& argument, const char* name)
{
    return static_cast<std::uint16_t>(inRange(argument, name, 0, 0xFFFF));
}

std::int32_t position(const Int& argument)
{
    return static_cast<std::int32_t>(inRange(argument, "position", INT32_MIN, INT32_MAX));
}

// An argument the library checks itself: one beyond a C++ int, which it cannot be handed, is
// refused here with the library's range.
int libraryInt(const Int& argument, const char* name, long long low, long long high)
{
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(argument.value.ptr(), &overflow);
    if (overflow != 0 || number < INT_MIN || number > INT_MAX) {
        outOfRange(name, argument.value, low, high);
    }
    return static_cast<int>(number);
}

int slave(const Int& argument)
{
    return libraryInt(argument, "slave", zentravo::kFirstSlave, zentravo::kLastSlave);
}
int readCount(const Int& argument)
{
    return libraryInt(argument, "count", 1, zentravo::rtu::kMaxReadCount);
}
int blockValue(const Int& argument, const char* name) { return libraryInt(argument, name, -32768, 65535); }

// A Python object held by C++ code that may copy and drop it on any thread: the last owner
// releases it with the GIL held.
using SharedObject = std::shared_ptr<py::object>;

SharedObject share(py::object object)
{
    return SharedObject(new py::object(std::move(object)), [](py::object* held) {
        const py::gil_scoped_acquire gil;
        delete held;
    });
}

// Calls `callable` on whatever thread the library runs it, with the GIL. What it raises cannot
// go back through the library, so it goes to sys.unraisablehook, as an exception in a thread's
// target goes to threading.excepthook.
template <typename... Args>
void callPython(const SharedObject& callable, Args&&... args)
{
    const py::gil_scoped_acquire gil;
    try {
        (*callable)(std::forward<Args>(args)...);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable(*callable);
    }
}

py::object errorsModule()
{
    return py::module_::import("zentravo._errors");
}

// A transaction's failure on a bus shared by several controllers, with the one it was for.
struct SharedBusError {
    zentravo::Error error;
    std::string port;
    int slave;
};

bool onMainThread()
{
    // Python runs signal handlers on its main thread only; which one that is never changes.
    static const unsigned long mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == mainThread;
}

// How long the main thread waits for a call before it looks for signals: at once where a signal
// ends the wait (POSIX), after this where it does not (Windows).
constexpr PY_TIMEOUT_T kSignalCheckUs = 50000;

// A thread that runs the calls handed to it, one at a time in turn, started with the first: what
// the main thread's calls of one Servo run on, so that each call does not start a thread of its
// own. A call made by a signal handler while another waits is run after that one.
class CallThread {
public:
    CallThread() = default;
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;
    ~CallThread()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Hands `job` over and returns; the caller waits for the job's own sign that it is done.
    void start(std::function<void()> job)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { serve(); });
        }
        wake_.notify_one();
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            const std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// Runs `work`, a call that may wait on `bus`'s line, without the GIL; called with it. On Python's
// main thread, where signal handlers run, the work runs on another thread (`caller`, or one of
// its own) while this one waits for it and runs the handlers of the signals that come meanwhile.
// A handler that raises (Ctrl-C: KeyboardInterrupt) cancels the bus, so the call ends at once,
// the line in doubt as after a failed reply, and its exception is raised instead of the call's
// outcome. On any other thread the work runs here, as Python cannot interrupt that thread anyway.
template <typename Work>
auto interruptible(zentravo::Bus& bus, Work work, CallThread* caller = nullptr) -> decltype(work())
{
    using Result = decltype(work());
    if (!onMainThread()) {
        const py::gil_scoped_release nogil;
        return work();
    }
    const std::unique_ptr<void, void (*)(PyThread_type_lock)> done(PyThread_allocate_lock(), PyThread_free_lock);
    if (!done) {
        throw std::bad_alloc();
    }
    PyThread_acquire_lock(done.get(), NOWAIT_LOCK);
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    const auto job = [&] {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        PyThread_release_lock(done.get());
    };
    std::optional<py::error_already_set> raised;
    {
        const py::gil_scoped_release nogil;
        std::thread own;
        if (caller != nullptr) {
            caller->start(job);
        } else {
            own = std::thread(job);
        }
        while (PyThread_acquire_lock_timed(done.get(), kSignalCheckUs, 1) != PY_LOCK_ACQUIRED) {
            if (raised) {
                continue;
            }
            const py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                raised.emplace();
                bus.cancel();
            }
        }
        if (own.joinable()) {
            own.join();
        }
    }
    PyThread_release_lock(done.get());
    if (raised) {
        throw std::move(*raised);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// Runs a transaction of controller `slave` on a shared bus: a failure of the line or the reply
// names them; a refused argument is about the call, not the line, and stays as it is.
template <typename Call>
auto onSharedBus(const std::string& port, int slave, Call&& call) -> decltype(call())
{
    try {
        return call();
    } catch (const zentravo::Error& error) {
        if (error.code() == zentravo::Errc::valueOutOfRange) {
            throw;
        }
        throw SharedBusError{error, port, slave};
    }
}

// The Python exception for a library error: the class its code maps to, str() the text the tool
// and the bridge show (what(), with a slave's exception code and its meaning), and on a shared
// bus the slave and the port.
py::object toPython(const zentravo::Error& error, const py::object& port = py::none(),
                    const py::object& slave = py::none())
{
    return errorsModule().attr("_from_sdk")(error.code(), zentravo::describe(error), error.detail(),
                                            error.exceptionCode(), port, slave);
}

void setPythonError(const py::object& exception)
{
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

[[noreturn]] void raise(const py::object& exception)
{
    setPythonError(exception);
    throw py::error_already_set();
}

[[noreturn]] void raiseConnectFailure(const zentravo::ConnectFailure& failure, const std::string& port)
{
    if (failure.code == zentravo::Errc::cancelled) {
        raise(toPython(zentravo::Error(failure.code, failure.message)));
    }
    raise(errorsModule().attr("_connect_error")(failure.code, failure.message, failure.osError, port));
}

double seconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The library's console lines go to the logger "zentravo" at INFO, so that a program prints
// nothing it did not ask for; a failed connect also raises, with the same text.
void logLine(zentravo::Channel, const std::string& line)
{
    const py::gil_scoped_acquire gil;
    try {
        py::module_::import("logging").attr("getLogger")("zentravo").attr("info")(line);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("zentravo: logging a line");
    }
}

zentravo::LineSink lineSink(const py::object& sink)
{
    if (sink.is_none()) {
        return [](zentravo::Channel, const std::string&) {};
    }
    return [callable = share(sink)](zentravo::Channel channel, const std::string& line) {
        callPython(callable, channel, line);
    };
}

zentravo::FrameObserver frameObserver(const py::object& observer)
{
    if (observer.is_none()) {
        return nullptr;
    }
    return [callable = share(observer)](zentravo::FrameDirection direction, const ModbusFrame& frame) {
        callPython(callable, direction,
                   py::bytes(reinterpret_cast<const char*>(frame.data()), static_cast<py::ssize_t>(frame.size())));
    };
}

// A port name becomes a bus as in the library: the serial port of that name, or a TCP
// connection for tcp://HOST:PORT and mbtcp://HOST:PORT (the line settings are the serial port's).
std::shared_ptr<zentravo::Bus> openBus(const std::string& port, const Int& baud, double timeout,
                                       zentravo::Parity parity, zentravo::StopBits stopBits,
                                       const std::optional<zentravo::Rs485>& rs485, zentravo::FrameSilence silence)
{
    zentravo::LineSettings line;
    line.baudRate = static_cast<int>(inRange(baud, "baud", 1, INT_MAX));
    line.parity = parity;
    line.stopBits = stopBits;
    line.frameSilence = silence;
    if (rs485) {
        line.rs485 = *rs485;
    }
    return zentravo::Bus::open(port, line, timeout);
}

void connectBus(zentravo::Bus& bus)
{
    zentravo::ConnectFailure failure;
    // Ctrl-C ends a TCP connection still being made (see interruptible).
    const bool connected = interruptible(bus, [&] { return bus.connect(failure); });
    if (!connected) {
        raiseConnectFailure(failure, bus.portName());
    }
}

RegisterValues registerValues(const py::iterable& values)
{
    RegisterValues result;
    for (const py::handle value : values) {
        py::detail::make_caster<Int> integer;
        if (!integer.load(value, true)) {
            throw py::type_error("register values are integers 0-65535, not " + py::repr(value).cast<std::string>());
        }
        result.push_back(word(py::detail::cast_op<Int&>(integer),
                              ("values[" + std::to_string(result.size()) + "]").c_str()));
    }
    return result;
}

// What the monitor hands to Python: the values, or the error as the exception it would raise.
struct PySample {
    double time = 0;
    std::optional<zentravo::Status> status;
    py::object error = py::none();
};

PySample toPython(const zentravo::Sample& sample, const py::object& port, const py::object& slave)
{
    PySample result;
    result.time = seconds(sample.time);
    if (sample.error) {
        result.error = toPython(*sample.error, port, slave);
    } else {
        result.status = sample.status;
    }
    return result;
}

// The controller client for Python: the library's client, the bus it is on, whether that bus is
// its own (closed with it) or shared (left as it is), and the library's recovery when asked for.
class Servo {
public:
    Servo(std::shared_ptr<zentravo::Bus> bus, int slave, bool ownsBus, int retries = 0, bool reconnect = false)
        : bus_(std::move(bus)), slave_(slave), ownsBus_(ownsBus), reconnect_(reconnect),
          client_(std::make_unique<Zentravo_p_rtu_Servo>(bus_, slave))
    {
        client_->setOutput(logLine);
        if (retries > 0 || reconnect) {
            zentravo::RecoveryOptions options;
            options.retries = retries;
            recovery_.emplace(*bus_, std::move(options));
        }
    }

    // Stopping the monitor joins its thread, which may be waiting for the GIL in a callback.
    ~Servo()
    {
        const py::gil_scoped_release nogil;
        client_.reset();
        if (ownsBus_) {
            bus_->disconnect();
        }
        bus_.reset();
    }

    Servo(const Servo&) = delete;
    Servo& operator=(const Servo&) = delete;

    Zentravo_p_rtu_Servo& client() { return *client_; }

    // Runs a transaction of the client; on a shared bus a failure names this controller.
    template <typename Call>
    auto transaction(Call&& call) -> decltype(call())
    {
        if (ownsBus_) {
            return call();
        }
        return onSharedBus(bus_->portName(), slave_, std::forward<Call>(call));
    }

    // Runs one operation of the client under the recovery, if there is one: its retries, and
    // with reconnect a lost line closed, and opened again before a later operation.
    template <class Operation>
    auto call(Operation operation) -> decltype(operation())
    {
        if (!recovery_) {
            return transaction(operation);
        }
        const std::lock_guard<std::mutex> lock(recoveryMutex_);
        if (reconnect_) {
            // While the line stays away the operation fails with NotConnected.
            recovery_->reopen();
        }
        try {
            if constexpr (std::is_void_v<decltype(operation())>) {
                recovery_->run([&] { transaction(operation); });
            } else {
                decltype(operation()) result{};
                recovery_->run([&] { result = transaction(operation); });
                return result;
            }
        } catch (const std::exception& failure) {
            if (reconnect_) {
                recovery_->lose(failure);
            }
            throw;
        }
    }

    // call(), so that Ctrl-C ends it (see interruptible); called with the GIL.
    template <class Operation>
    auto run(Operation operation) -> decltype(operation())
    {
        return interruptible(*bus_, [&] { return call(operation); }, &caller_);
    }

    const std::shared_ptr<zentravo::Bus>& bus() const { return bus_; }
    int slave() const { return slave_; }
    bool ownsBus() const { return ownsBus_; }

    void connect()
    {
        const bool connected = interruptible(*bus_, [this] { return client_->connect(); }, &caller_);
        if (!connected) {
            raiseConnectFailure(client_->lastConnectFailure(), bus_->portName());
        }
    }

    // Closes the port of a bus of its own; a shared bus is left to its owner.
    void close()
    {
        stopMonitoring();
        if (ownsBus_) {
            // Ctrl-C ends its wait for a late answer (see interruptible).
            interruptible(*bus_, [this] { bus_->disconnect(); }, &caller_);
        }
    }

    // Starts the monitor unless it runs already; returns whether it started.
    bool startMonitoring(double interval, const py::object& onSample)
    {
        // From the monitor's own callback: it runs, and the lock may be held by a stop joining it.
        if (onMonitorThread()) {
            return false;
        }
        zentravo::SampleHandler handler;
        SharedObject callable;
        if (!onSample.is_none()) {
            callable = share(onSample);
            handler = [this, callable](const zentravo::Sample& sample) {
                monitorThread_ = std::this_thread::get_id();
                if (stopping_) {
                    // The cancelled poll of stopMonitoringNow(): no next one starts.
                    client_->stopMonitoring();
                    return;
                }
                const py::gil_scoped_acquire gil;
                try {
                    (*callable)(ownsBus_ ? toPython(sample, py::none(), py::none())
                                         : toPython(sample, py::str(bus_->portName()), py::int_(slave_)));
                } catch (py::error_already_set& error) {
                    error.discard_as_unraisable(*callable);
                }
            };
        }
        const py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(monitorMutex_);
        if (monitoring_) {
            return false;
        }
        client_->startMonitoring(interval, std::move(handler));
        monitoring_ = true;
        sampleCallback_ = std::move(callable);
        return true;
    }

    void stopMonitoring()
    {
        // The library's stop joins the monitor's thread, which cannot join itself.
        if (onMonitorThread()) {
            throw std::runtime_error("stop_monitoring cannot be called from the monitor's own callback; "
                                     "stop it from another thread, or leave the samples() loop instead");
        }
        const py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(monitorMutex_);
        client_->stopMonitoring();
        monitoring_ = false;
        monitorThread_ = std::thread::id();
        sampleCallback_.reset();
    }

    // As stopMonitoring(), without waiting out the poll under way: it is cancelled, with whatever
    // else the bus does at that moment (Bus::cancel()).
    void stopMonitoringNow()
    {
        stopping_ = true;
        bus_->cancel();
        try {
            stopMonitoring();
        } catch (...) {
            stopping_ = false;
            throw;
        }
        stopping_ = false;
    }

    bool monitoring() const { return monitoring_; }

    // The callable the running monitor calls, or None: how samples() tells that the monitor it
    // started was stopped (and perhaps started again) from elsewhere.
    py::object sampleCallback()
    {
        SharedObject callable;
        {
            const py::gil_scoped_release nogil;
            const std::lock_guard<std::mutex> lock(monitorMutex_);
            callable = sampleCallback_;
        }
        return callable ? *callable : py::none();
    }

    // The library reads its sink from the monitor's thread without a lock: it is set only while
    // that thread does not run.
    void setOutput(const py::object& sink)
    {
        zentravo::LineSink lines = lineSink(sink);
        const py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(monitorMutex_);
        if (monitoring_) {
            throw std::runtime_error("set_output while monitoring; call stop_monitoring first");
        }
        client_->setOutput(std::move(lines));
    }

private:
    std::shared_ptr<zentravo::Bus> bus_;
    CallThread caller_;
    const int slave_;
    const bool ownsBus_;
    const bool reconnect_;
    std::unique_ptr<Zentravo_p_rtu_Servo> client_;
    // Used by one operation at a time, under recoveryMutex_.
    std::optional<zentravo::Recovery> recovery_;
    std::mutex recoveryMutex_;
    bool onMonitorThread() const { return monitorThread_ == std::this_thread::get_id(); }

    // Serialises start, stop and set_output; taken only with the GIL released.
    std::mutex monitorMutex_;
    std::atomic<bool> monitoring_{false};
    SharedObject sampleCallback_;
    // Set by the sample callback, so that a stop from it is refused instead of joining itself.
    std::atomic<std::thread::id> monitorThread_{};
    std::atomic<bool> stopping_{false};
};

// Starts `self`'s monitor and notes the servo, so that it is stopped before the interpreter
// shuts down: a monitor thread must not call into Python after that.
bool startMonitoring(const py::object& self, double interval, const py::object& onSample)
{
    // The library would poll a NaN or negative interval as 0: a mistake, refused instead.
    if (!(interval >= 0)) {
        throw zentravo::Error(zentravo::Errc::valueOutOfRange, "Value out of range: interval " +
                                                                   py::repr(py::float_(interval)).cast<std::string>() +
                                                                   " (0 s or more)");
    }
    const bool started = self.cast<Servo&>().startMonitoring(interval, onSample);
    if (started) {
        py::module_::import("zentravo._zentravo").attr("_monitors").attr("add")(self);
    }
    return started;
}

// The bus's lock may be held for a whole transaction, so it is waited for without the GIL.
bool isConnected(const zentravo::Bus& bus)
{
    const py::gil_scoped_release nogil;
    return bus.isConnected();
}

std::string connectedText(const zentravo::Bus& bus)
{
    return isConnected(bus) ? "connected" : "closed";
}

std::string quoted(const std::string& text)
{
    return py::repr(py::str(text)).cast<std::string>();
}

using releaseGil = py::call_guard<py::gil_scoped_release>;

// An enum.IntEnum of `members` (name, value), named as zentravo's own so that it pickles.
void intEnum(py::module_& m, const char* name, const char* doc, const py::list& members)
{
    py::object cls = py::module_::import("enum").attr("IntEnum")(name, members, py::arg("module") = "zentravo");
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
}

template <typename E>
py::tuple member(const char* name, E value)
{
    return py::make_tuple(name, static_cast<int>(value));
}

py::list members(std::initializer_list<py::tuple> entries)
{
    py::list result;
    for (const py::tuple& entry : entries) {
        result.append(entry);
    }
    return result;
}

void bindEnums(py::module_& m)
{
    py::list codes;
    // Every code the library names, so a code it adds is here without an edit.
    for (int value = 0; std::string(zentravo::name(static_cast<zentravo::Errc>(value))) != "unknown"; ++value) {
        const auto code = static_cast<zentravo::Errc>(value);
        codes.append(member(zentravo::name(code), code));
    }
    intEnum(m, "Errc", "What went wrong, as the library's zentravo::Errc; Error.code is one.", codes);

    intEnum(m, "Parity", "Parity of the serial line.",
            members({member("none", zentravo::Parity::none), member("even", zentravo::Parity::even),
                          member("odd", zentravo::Parity::odd)}));
    intEnum(m, "StopBits", "Stop bits of the serial line.",
            members({member("one", zentravo::StopBits::one), member("two", zentravo::StopBits::two)}));
    intEnum(m, "FrameSilence",
            "The silence kept on a serial line between a reply's last byte and the next request: fixed\n"
            "(3.5 characters up to 19200 bit/s, 1.75 ms above; what every controller can take), characters\n"
            "(3.5 characters at every speed) or none. A controller that waits longer for a frame's end\n"
            "than the silence kept hears two frames as one and does not answer: a timeout.",
            members({member("fixed", zentravo::FrameSilence::fixed),
                     member("characters", zentravo::FrameSilence::characters),
                     member("none", zentravo::FrameSilence::none)}));
    intEnum(m, "Channel", "Where a line of the client goes: progress and data, or failures.",
            members({member("out", zentravo::Channel::out), member("err", zentravo::Channel::err)}));
    intEnum(m, "FrameDirection", "Whether an observed frame is a request or a reply.",
            members({member("request", zentravo::FrameDirection::request),
                          member("reply", zentravo::FrameDirection::reply)}));
}

void bindValues(py::module_& m)
{
    py::class_<zentravo::Rs485>(m, "Rs485",
                                "RS-485 half duplex driven by the UART's driver: RTS high while sending, with "
                                "delays around it. Where the driver has no such mode, connect fails and says so.")
        .def(py::init([](bool enabled, const Int& before, const Int& after) {
                 zentravo::Rs485 rs485;
                 rs485.enabled = enabled;
                 rs485.delayBeforeSendMs =
                     static_cast<std::uint32_t>(inRange(before, "delay_before_send_ms", 0, UINT32_MAX));
                 rs485.delayAfterSendMs =
                     static_cast<std::uint32_t>(inRange(after, "delay_after_send_ms", 0, UINT32_MAX));
                 return rs485;
             }),
             py::kw_only(), py::arg("enabled") = true, py::arg("delay_before_send_ms") = 0,
             py::arg("delay_after_send_ms") = 0)
        .def_readwrite("enabled", &zentravo::Rs485::enabled)
        .def_readwrite("delay_before_send_ms", &zentravo::Rs485::delayBeforeSendMs)
        .def_readwrite("delay_after_send_ms", &zentravo::Rs485::delayAfterSendMs)
        .def("__repr__", [](const zentravo::Rs485& r) {
            return "Rs485(enabled=" + std::string(r.enabled ? "True" : "False") +
                   ", delay_before_send_ms=" + std::to_string(r.delayBeforeSendMs) +
                   ", delay_after_send_ms=" + std::to_string(r.delayAfterSendMs) + ")";
        });

    py::class_<zentravo::SettleWatch>(m, "Settled", "Where a motion stood when Servo.wait_settled returned.")
        .def_property_readonly("settled", &zentravo::SettleWatch::settled,
                               "False when the wait timed out with the motion still going.")
        .def_property_readonly("state",
                               [](const zentravo::SettleWatch& w) { return zentravo::motionStateName(w.state()); },
                               "'reached', 'blocked' (short of the target), 'past' (beyond it), or 'moving' when\n"
                               "not settled.")
        .def_property_readonly("start", &zentravo::SettleWatch::start, "Where the motion started.")
        .def_property_readonly("target", &zentravo::SettleWatch::target, "The target position.")
        .def_property_readonly("position", &zentravo::SettleWatch::position, "The last position read.")
        .def_property_readonly("current", &zentravo::SettleWatch::current, "The current of the last reading.")
        .def("__repr__", [](const zentravo::SettleWatch& w) {
            return std::string("Settled(state='") + zentravo::motionStateName(w.state()) +
                   "', position=" + std::to_string(w.position()) + ", target=" + std::to_string(w.target()) +
                   ", current=" + std::to_string(w.current()) + ")";
        });

    py::class_<PySample>(m, "Sample", "One poll of the monitor: the status, or the error that ended the poll.")
        .def_readonly("time", &PySample::time, "When the poll ended, in seconds since the epoch (as time.time()).")
        .def_readonly("status", &PySample::status, "The values, or None when the poll failed.")
        .def_readonly("error", &PySample::error, "The zentravo.Error the poll ended with, or None.")
        .def("__repr__", [](const PySample& s) {
            const std::string what = s.status ? py::repr(py::cast(*s.status)).cast<std::string>()
                                              : "error=" + py::repr(s.error).cast<std::string>();
            return "Sample(time=" + py::repr(py::float_(s.time)).cast<std::string>() + ", " + what + ")";
        });
}

void bindBus(py::module_& m)
{
    py::class_<zentravo::Bus, std::shared_ptr<zentravo::Bus>>(
        m, "Bus",
        "One Modbus master on one line, for several controllers on it (Servo(bus, slave)).\n\n"
        "Holds the lock every transaction takes, the framing, the reply checks and the wait after a\n"
        "failed reply. Safe to share between threads; `with Bus(...) as bus:` connects and always\n"
        "disconnects.\n\n"
        "Every transaction raises a zentravo.Error on failure, of the class of its kind: NotConnected\n"
        "when the line is not open; WriteFailed, WriteIncomplete, ReadFailed, Timeout or SetupFailed\n"
        "from the line; ResponseTooShort, CrcError, SlaveMismatch, LengthMismatch, FunctionMismatch,\n"
        "EchoMismatch, ProtocolMismatch (Modbus TCP) or ModbusException from the reply; and\n"
        "ValueOutOfRange for a slave outside 1-247 or what else the wire cannot carry, before\n"
        "anything is sent. Address 0 is the broadcast calls' only.")
        .def(py::init(&openBus), py::arg("port"), py::arg("baud") = 115200, py::arg("timeout") = 1.0, py::kw_only(),
             py::arg("parity") = zentravo::Parity::none, py::arg("stop_bits") = zentravo::StopBits::one,
             py::arg("rs485") = py::none(), py::arg("frame_silence") = zentravo::FrameSilence::fixed,
             "A bus on the port `port`: a serial port (\"COM3\", \"/dev/ttyUSB0\") with the line settings\n"
             "given, or tcp://HOST:PORT (RTU frames over TCP) or mbtcp://HOST:PORT (Modbus TCP). Does not\n"
             "touch the port. `frame_silence` is the silence kept between a reply and the next request on a\n"
             "serial line (see FrameSilence); a TCP connection keeps none.\n\n"
             "`timeout` is the timeout base in seconds. A controller that does not answer is given up\n"
             "after 20 ms + the base with length framing, which is on by default (1.02 s with the default\n"
             "base), 70 ms + the base over Modbus TCP, 10 ms x 256 + the base with length framing off\n"
             "(3.56 s). The base bounds a TCP connect as well.")
        .def("connect", &connectBus,
             "Opens and sets up the line; does nothing when open. Raises ConnectError on failure.")
        .def(
            "disconnect", [](zentravo::Bus& bus) { interruptible(bus, [&bus] { bus.disconnect(); }); },
            "Closes the line if open; safe at any time.")
        .def_property_readonly("connected", &isConnected, "Whether the line is open.")
        .def_property_readonly("port", &zentravo::Bus::portName, "The port name as given.")
        .def(
            "read_holding_registers",
            [](zentravo::Bus& bus, const Int& id, const Int& first, const Int& count) {
                const int address = slave(id);
                const std::uint16_t from = word(first, "first");
                const int registers = readCount(count);
                return interruptible(bus, [&] {
                    return onSharedBus(bus.portName(), address, [&] { return bus.readHoldingRegisters(address, from, registers); });
                });
            },
            py::arg("slave"), py::arg("first"), py::arg("count"),
             "Reads `count` (1-125) holding registers of `slave` (1-247) from `first`; another slave or\n"
             "count raises ValueOutOfRange.")
        .def(
            "write_single_register",
            [](zentravo::Bus& bus, const Int& id, const Int& reg, const Int& value) {
                const int address = slave(id);
                const std::uint16_t where = word(reg, "register");
                const std::uint16_t what = word(value, "value");
                interruptible(bus, [&] {
                    return onSharedBus(bus.portName(), address, [&] { return bus.writeSingleRegister(address, where, what); });
                });
            },
            py::arg("slave"), py::arg("register"), py::arg("value"),
             "Writes one register of `slave` (function 0x06); a slave outside 1-247 raises\n"
             "ValueOutOfRange, one that refuses the write ModbusException.")
        .def(
            "write_multiple_registers",
            [](zentravo::Bus& bus, const Int& id, const Int& first, const py::iterable& values) {
                const int address = slave(id);
                const std::uint16_t from = word(first, "first");
                const RegisterValues words = registerValues(values);
                interruptible(bus, [&] {
                    return onSharedBus(bus.portName(), address, [&] { return bus.writeMultipleRegisters(address, from, words); });
                });
            },
            py::arg("slave"), py::arg("first"), py::arg("values"),
            "Writes 1-123 registers of `slave` from `first` (function 0x10); a slave outside 1-247 or\n"
            "another count raises ValueOutOfRange, a slave that refuses it ModbusException.")
        .def(
            "broadcast_write_single_register",
            [](zentravo::Bus& bus, const Int& reg, const Int& value) {
                const std::uint16_t where = word(reg, "register");
                const std::uint16_t what = word(value, "value");
                interruptible(bus, [&] { bus.broadcastWriteSingleRegister(where, what); });
            },
            py::arg("register"), py::arg("value"),
             "Writes one register at every slave (address 0); nothing answers, and the next request\n"
             "waits 100 ms. Raises NotConnected, WriteFailed or WriteIncomplete, or SetupFailed or\n"
             "ReadFailed while the line settles after an earlier failure.")
        .def(
            "broadcast_write_multiple_registers",
            [](zentravo::Bus& bus, const Int& first, const py::iterable& values) {
                const std::uint16_t from = word(first, "first");
                const RegisterValues words = registerValues(values);
                interruptible(bus, [&] { bus.broadcastWriteMultipleRegisters(from, words); });
            },
            py::arg("first"), py::arg("values"),
            "Writes 1-123 registers at every slave (address 0), as broadcast_write_single_register\n"
            "does; another count raises ValueOutOfRange.")
        .def(
            "set_frame_observer",
            [](zentravo::Bus& bus, const py::object& observer) {
                zentravo::FrameObserver callback = frameObserver(observer);
                const py::gil_scoped_release nogil;
                bus.setFrameObserver(std::move(callback));
            },
            py::arg("observer"),
            "observer(direction: FrameDirection, frame: bytes) sees each request before it is written\n"
            "and each reply as read, before it is checked; None removes it. It runs under the bus's lock\n"
            "on the thread doing the transaction: it must be quick and must not use the bus.")
        .def("cancel", &zentravo::Bus::cancel, releaseGil(),
             "Ends the transaction in progress, and those waiting for the bus, at once: each raises\n"
             "Cancelled, and the next transaction first waits out a late answer, as after a Timeout.\n"
             "Safe from any thread; does not wait. Ctrl-C does this for a call on the main thread.")
        .def("set_length_framing", &zentravo::Bus::setLengthFraming, releaseGil(), py::arg("on"),
             "On (the default): a reply ends as soon as the bytes its request calls for are in; off, 50 ms\n"
             "after its last byte, for a device that needs it. Every reply check stays.")
        .def("__enter__",
             [](std::shared_ptr<zentravo::Bus> bus) {
                 connectBus(*bus);
                 return bus;
             })
        .def("__exit__", [](zentravo::Bus& bus, const py::args&) {
            const py::gil_scoped_release nogil;
            bus.disconnect();
        })
        .def("__repr__", [](const zentravo::Bus& bus) {
            return "<zentravo.Bus port=" + quoted(bus.portName()) + " " + connectedText(bus) + ">";
        });
}

void bindServo(py::module_& m)
{
    py::class_<Servo>(m, "Servo",
                      "The controller at one slave address: its motions, reads and live monitor.\n\n"
                      "Every transaction is the library's, with its checks, framing and timing; each failure\n"
                      "raises a zentravo.Error of the class of its kind, as on a Bus. The GIL is released\n"
                      "while a transaction waits on the line.\n"
                      "Safe to use from several threads. `with Servo(...) as servo:` connects, and on leaving\n"
                      "stops the monitor and closes a port of its own, exception or not.\n\n"
                      "The client's lines (the trigger line of move_to, the monitor's lines without a callback,\n"
                      "a failed connect's reason) go to the logger \"zentravo\" at INFO; see set_output.")
        .def(py::init([](const std::string& port, const Int& id, const Int& baud, double timeout,
                         zentravo::Parity parity, zentravo::StopBits stopBits,
                         const std::optional<zentravo::Rs485>& rs485, int retries, bool reconnect,
                         zentravo::FrameSilence silence) {
                 if (retries < 0) {
                     throw py::value_error("retries must be 0 or more, not " + std::to_string(retries));
                 }
                 const int address = slave(id);
                 return std::make_unique<Servo>(openBus(port, baud, timeout, parity, stopBits, rs485, silence), address, true,
                                                retries, reconnect);
             }),
             py::arg("port"), py::arg("slave") = 1, py::arg("baud") = 115200, py::arg("timeout") = 1.0, py::kw_only(),
             py::arg("parity") = zentravo::Parity::none, py::arg("stop_bits") = zentravo::StopBits::one,
             py::arg("rs485") = py::none(), py::arg("retries") = 0, py::arg("reconnect") = false,
             py::arg("frame_silence") = zentravo::FrameSilence::fixed,
             "The controller at `slave` on a bus of its own on `port` (a serial port, tcp://HOST:PORT or\n"
             "mbtcp://HOST:PORT; see Bus, also for `frame_silence`); does not touch the port. A slave\n"
             "outside 1-247 raises ValueOutOfRange.\n\n"
             "`timeout` is the timeout base in seconds; a controller that does not answer is given up\n"
             "after the times Bus gives (1.02 s by default).\n"
             "`retries`: an operation whose reply failed (Timeout, CrcError, a mismatch) is run again up to\n"
             "that many times. `reconnect`: a lost line (ReadFailed, WriteFailed, NotConnected) is closed\n"
             "and opened again before a later operation, with the library's backoff; while it stays away,\n"
             "operations raise NotConnected. The monitor's polls take neither.")
        .def(py::init([](std::shared_ptr<zentravo::Bus> bus, const Int& id) {
                 return std::make_unique<Servo>(std::move(bus), slave(id), false);
             }),
             py::arg("bus").none(false), py::arg("slave") = 1,
             "The controller at `slave` on a bus shared with others; closing it leaves the bus open. A\n"
             "slave outside 1-247 raises ValueOutOfRange.")
        .def("connect", &Servo::connect,
             "Opens and sets up the port; does nothing when open. Raises ConnectError with the step and\n"
             "the OS error on failure.")
        .def(
            "disconnect", [](Servo& servo) { servo.client().disconnect(); }, releaseGil(),
            "Closes the port (of the bus, shared or not) if open; safe at any time.")
        .def("close", &Servo::close,
             "Stops the monitor and closes the port of a bus of its own; a shared bus stays open.")
        .def_property_readonly("connected", [](Servo& servo) { return isConnected(*servo.bus()); },
                               "Whether the bus's line is open.")
        .def_property_readonly("port", [](Servo& servo) { return servo.bus()->portName(); }, "The port name.")
        .def_property_readonly("slave", &Servo::slave, "The slave address.")
        .def_property_readonly("bus", &Servo::bus, "The bus the controller is on.")
        .def_static(
            "calculate_crc",
            [](const py::bytes& data) {
                const std::string bytes = data;
                return Zentravo_p_rtu_Servo::calculateCRC(ModbusFrame(bytes.begin(), bytes.end()));
            },
            py::arg("data"), "CRC-16/MODBUS of `data`.")
        .def(
            "read_holding_registers",
            [](Servo& servo, const Int& first, const Int& count) {
                const std::uint16_t from = word(first, "first");
                const int registers = readCount(count);
                return servo.run([&] { return servo.client().readHoldingRegisters(from, registers); });
            },
            py::arg("first"), py::arg("count"),
            "Reads `count` (1-125) holding registers from `first`; another count raises ValueOutOfRange.")
        .def(
            "write_single_register",
            [](Servo& servo, const Int& reg, const Int& value) {
                const std::uint16_t where = word(reg, "register");
                const std::uint16_t what = word(value, "value");
                servo.run([&] { return servo.client().writeSingleRegister(where, what); });
            },
            py::arg("register"), py::arg("value"),
            "Writes one register (function 0x06); a slave that refuses it raises ModbusException.")
        .def(
            "write_multiple_registers",
            [](Servo& servo, const Int& first, const py::iterable& values) {
                const std::uint16_t from = word(first, "first");
                const RegisterValues words = registerValues(values);
                servo.run([&] { return servo.client().writeMultipleRegisters(from, words); });
            },
            py::arg("first"), py::arg("values"),
            "Writes 1-123 registers from `first` (function 0x10); another count raises ValueOutOfRange,\n"
            "a slave that refuses it ModbusException.")
        .def(
            "move_to",
            [](Servo& servo, const Int& target, const Int& speed, const Int& force, const Int& paramA,
               const Int& paramB, bool trigger) {
                const std::int32_t to = position(target);
                const int percent = blockValue(speed, "speed");
                const int strength = blockValue(force, "force");
                const int a = blockValue(paramA, "paramA");
                const int b = blockValue(paramB, "paramB");
                servo.run([&] { return servo.client().moveTo(to, percent, strength, a, b, trigger); });
            },
            py::arg("position"), py::arg("speed") = 50, py::arg("force") = 25, py::arg("param_a") = 60,
            py::arg("param_b") = 60, py::arg("trigger") = true,
            "Loads the motion block in one write and, with `trigger`, starts the motion (speed and\n"
            "force in percent). A value beyond 16 bits raises ValueOutOfRange before anything is sent;\n"
            "a failed write writes no trigger line.")
        .def(
            "wait_settled",
            [](Servo& servo, std::int32_t start, std::optional<std::int32_t> target, double timeout) {
                Zentravo_p_rtu_Servo& client = servo.client();
                const std::int32_t toward =
                    target ? *target : servo.run([&client] { return client.readTargetPosition(); });
                zentravo::SettleOptions options;
                options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(timeout < 0 ? 0.0 : timeout));
                options.poll = [&servo, &client](std::size_t) -> std::optional<zentravo::Status> {
                    // Ctrl-C ends the wait as KeyboardInterrupt, between the polls and in one.
                    const py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) {
                        throw py::error_already_set();
                    }
                    return servo.run([&client] { return client.readStatus(); });
                };
                const py::gil_scoped_release nogil;
                return zentravo::waitUntilSettled(client, zentravo::SettleWatch(start, toward), options)
                    .motions.front();
            },
            py::arg("start"), py::arg("target") = py::none(), py::arg("timeout") = 30.0,
            "Polls every 0.1 s until the motion from `start` toward `target` (the loaded target when\n"
            "None) has settled: speed 0 at the same position on three polls in a row. Returns a\n"
            "Settled; after `timeout` seconds, one with settled False. A failed poll raises.")
        .def(
            "set_target_position",
            [](Servo& servo, const Int& target) {
                const std::int32_t to = position(target);
                servo.run([&] { return servo.client().setTargetPosition(to); });
            },
            py::arg("position"), "Writes the target position without starting a motion.")
        .def(
            "set_speed",
            [](Servo& servo, const Int& value) {
                const int v = blockValue(value, "speed");
                servo.run([&] { return servo.client().setSpeed(v); });
            },
            py::arg("speed"),
            "Writes the speed (percent) without starting a motion; beyond 16 bits, ValueOutOfRange.")
        .def(
            "set_force",
            [](Servo& servo, const Int& value) {
                const int v = blockValue(value, "force");
                servo.run([&] { return servo.client().setForce(v); });
            },
            py::arg("force"),
            "Writes the force (percent) without starting a motion; beyond 16 bits, ValueOutOfRange.")
        .def(
            "set_motion_param_a",
            [](Servo& servo, const Int& value) {
                const int v = blockValue(value, "paramA");
                servo.run([&] { return servo.client().setMotionParamA(v); });
            },
            py::arg("value"), "Writes motion parameter A; beyond 16 bits, ValueOutOfRange.")
        .def(
            "set_motion_param_b",
            [](Servo& servo, const Int& value) {
                const int v = blockValue(value, "paramB");
                servo.run([&] { return servo.client().setMotionParamB(v); });
            },
            py::arg("value"), "Writes motion parameter B; beyond 16 bits, ValueOutOfRange.")
        .def(
            "trigger_motion",
            [](Servo& servo) { servo.run([&] { return servo.client().triggerMotion(); }); },
            "Starts the motion as loaded.")
        .def(
            "read_position",
            [](Servo& servo) { return servo.run([&] { return servo.client().readPosition(); }); },
            "Reads the position (signed 32 bits).")
        .def(
            "read_register",
            [](Servo& servo, const Int& reg) {
                const std::uint16_t where = word(reg, "register");
                return servo.run([&] { return servo.client().readRegister(where); });
            },
            py::arg("register"), "Reads one holding register.")
        .def(
            "read_speed",
            [](Servo& servo) { return servo.run([&] { return servo.client().readSpeed(); }); },
            "Reads the speed (signed percent).")
        .def(
            "read_current",
            [](Servo& servo) { return servo.run([&] { return servo.client().readCurrent(); }); },
            "Reads the current (signed).")
        .def(
            "read_status",
            [](Servo& servo) { return servo.run([&] { return servo.client().readStatus(); }); },
            "Reads position, speed and current in one transaction.")
        .def(
            "start_monitoring",
            [](const py::object& self, double interval, const py::object& onSample) {
                startMonitoring(self, interval, onSample);
            },
            py::arg("interval"), py::arg("on_sample") = py::none(),
            "Polls every `interval` seconds (plus the time of the reads) on a thread of its own.\n\n"
            "With `on_sample`, calls on_sample(sample: Sample) on that thread with each poll; an exception\n"
            "it raises goes to sys.unraisablehook and the monitor goes on. Without, writes a line per\n"
            "poll to the output (see set_output). Does nothing when the monitor runs already.")
        .def("stop_monitoring", &Servo::stopMonitoring,
            "Stops the monitor and returns once its thread has ended: after a 200 ms pause and the poll\n"
            "in progress. Safe at any time from any thread but the monitor's own callback, where it\n"
            "raises RuntimeError.")
        .def_property_readonly("monitoring", &Servo::monitoring, "Whether the monitor runs.")
        .def("_start_monitoring_if_idle", &startMonitoring, py::arg("interval"), py::arg("on_sample"))
        .def("_stop_monitoring_now", &Servo::stopMonitoringNow)
        .def_property_readonly("_sample_callback", &Servo::sampleCallback)
        .def(
            "samples",
            [](py::object self, double interval) {
                return py::module_::import("zentravo._samples").attr("Samples")(self, interval);
            },
            py::arg("interval"),
            "Starts the monitor and returns an iterator over its samples, in order; leaving the loop (or\n"
            "close(), or the end of a with block) stops it. Raises RuntimeError when the monitor runs\n"
            "already.")
        .def("set_output", &Servo::setOutput, py::arg("sink"),
             "Where the client's lines go: sink(channel: Channel, line: str), called on the thread that\n"
             "made the line (the monitor's too); None drops them. By default they go to the logger\n"
             "\"zentravo\" at INFO. Not while monitoring: that raises RuntimeError.")
        .def(
            "set_frame_observer",
            [](Servo& servo, const py::object& observer) {
                zentravo::FrameObserver callback = frameObserver(observer);
                const py::gil_scoped_release nogil;
                servo.client().setFrameObserver(std::move(callback));
            },
            py::arg("observer"), "The bus's frame observer; see Bus.set_frame_observer.")
        .def(
            "set_length_framing", [](Servo& servo, bool on) { servo.client().setLengthFraming(on); }, releaseGil(),
            py::arg("on"), "The bus's length framing; see Bus.set_length_framing.")
        .def("__enter__",
             [](py::object self) {
                 self.cast<Servo&>().connect();
                 return self;
             })
        .def("__exit__", [](Servo& servo, const py::args&) { servo.close(); })
        .def("__repr__", [](Servo& servo) {
            return "<zentravo.Servo port=" + quoted(servo.bus()->portName()) + " slave=" +
                   std::to_string(servo.slave()) + (servo.ownsBus() ? "" : " shared bus") + " " +
                   connectedText(*servo.bus()) + ">";
        });
}

}  // namespace

PYBIND11_MODULE(_zentravo, m)
{
    // The enumerations' converters find their classes in this module, default arguments among
    // them while it is being made, before the import system lists it.
    py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
    m.doc() = "The Zentravo controller SDK (C++), bound for Python; import zentravo instead.";
    m.attr("__version__") = ZENTRAVO_VERSION;
    // Servos whose monitor runs, so that the interpreter stops them before it shuts down: a
    // monitor thread must not call into Python after that.
    m.attr("_monitors") = py::module_::import("weakref").attr("WeakSet")();

    bindEnums(m);
    bindValues(m);
    bindBus(m);
    bindServo(m);
    m.def(
        "trigger_together",
        [](const std::shared_ptr<zentravo::Bus>& bus) {
            interruptible(*bus, [&] { zentravo::triggerTogether(*bus); });
        },
        py::arg("bus"),
          "Starts every controller on `bus` in the same instant: one broadcast write of 1 to the\n"
          "trigger word, which no controller answers. Load each one's motion block first with\n"
          "move_to(..., trigger=False). Raises as Bus.broadcast_write_single_register.");

    py::register_exception_translator([](std::exception_ptr pointer) {
        try {
            if (pointer) {
                std::rethrow_exception(pointer);
            }
        } catch (const SharedBusError& failure) {
            setPythonError(toPython(failure.error, py::str(failure.port), py::int_(failure.slave)));
        } catch (const zentravo::Error& error) {
            setPythonError(toPython(error));
        }
    });
}
