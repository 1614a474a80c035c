/*
 * Puts a serial port behind the Transport interface. The transport keeps the port name and line
 * settings from construction, and open() applies them to the one port it owns; reads, writes,
 * timeouts and interrupts then go straight to that port. The free functions build such a transport
 * or pass questions about device paths and speeds to the serial layer.
 */
#include "zentravo/serial_transport.h"

#include "serial/serial_port.h"
#include "zentravo/rtu_framing.h"

namespace zentravo {

namespace {

// Each step of opening is one call of the serial layer, so each failure names one step.
class SerialTransport final : public Transport {
public:
    SerialTransport(std::string portName, const LineSettings& settings)
        : name_(std::move(portName)), settings_(settings)
    {
    }

    const std::string& name() const override { return name_; }
    std::chrono::nanoseconds frameSilence() const override
    {
        // Worked out from settings_, which is const, so another baud rate needs a new transport.
        return rtu::frameSilence(settings_.baudRate, settings_.frameSilence);
    }

    OpenResult open() override
    {
        OpenResult result;
        // The chain stops at the first step that fails. Only the open step fills osError and only
        // setState fills detail, so after a getState failure the step is all the result adds.
        if (!port_.open(name_, result.osError)) {
            result.step = Errc::openFailed;
        } else if (!port_.getState()) {
            result.step = Errc::getStateFailed;
        } else if (!port_.setState(settings_, result.detail)) {
            result.step = Errc::setStateFailed;
        }
        // A port that opened but then failed getState or setState is closed again, so a failed
        // open() does not keep holding it.
        if (!result.ok()) {
            port_.close();
        }
        return result;
    }
    void close() override { port_.close(); }
    bool isOpen() const override { return port_.isOpen(); }
    bool setTimeouts(const Timeouts& timeouts) override { return port_.setTimeouts(timeouts); }
    bool setLowLatency(bool on) override { return port_.setLowLatency(on); }
    void purge() override { port_.purge(); }
    Transfer write(const std::uint8_t* data, std::size_t size) override { return port_.write(data, size); }
    Transfer read(std::uint8_t* buffer, std::size_t size) override { return port_.read(buffer, size); }
    Transfer readExpected(std::uint8_t* buffer, std::size_t size) override
    {
        return port_.readExpected(buffer, size);
    }
    void waitUntil(std::chrono::steady_clock::time_point at) override { port_.waitUntil(at); }
    void interrupt() override { port_.interrupt(); }
    void clearInterrupt() override { port_.clearInterrupt(); }

private:
    const std::string name_;
    const LineSettings settings_;
    serial::Port port_;
};

}  // namespace

std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, const LineSettings& settings)
{
    return std::make_unique<SerialTransport>(portName, settings);
}

std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, int baudRate)
{
    // Everything but the baud rate keeps the defaults of LineSettings.
    LineSettings settings;
    settings.baudRate = baudRate;
    return makeSerialTransport(portName, settings);
}

std::string serialDevicePath(const std::string& portName)
{
    return serial::devicePath(portName);
}

std::vector<int> serialSpeeds()
{
    return serial::settableSpeeds();
}

}  // namespace zentravo
