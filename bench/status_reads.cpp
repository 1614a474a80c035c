// The C++ client's side of bench/python_bench.py: COUNT status reads of controller 1 on PORT,
// GAP_US apart, through the same bus and client the Python package wraps. Prints the process's
// CPU time and the reads' own wall time, each per read in microseconds: "cpu_us wall_us".
// Exits 1 when a read fails or a status is not EXPECTED_POSITION, 0, 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"

namespace {

double processCpuUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT COUNT GAP_US EXPECTED_POSITION\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::chrono::microseconds gap(std::strtol(argv[3], nullptr, 10));
    const long expected = std::strtol(argv[4], nullptr, 10);
    try {
        zentravo::LineSettings line;
        auto bus = zentravo::Bus::open(port, line, 1.0);
        Zentravo_p_rtu_Servo servo(bus, 1);
        if (!servo.connect()) {
            std::fprintf(stderr, "cannot open %s\n", port.c_str());
            return 1;
        }
        double wallUs = 0;
        const double cpuStart = processCpuUs();
        for (long i = 0; i < count; ++i) {
            std::this_thread::sleep_for(gap);
            const auto start = std::chrono::steady_clock::now();
            const zentravo::Status status = servo.readStatus();
            wallUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (status.position != expected || status.speed != 0 || status.current != 0) {
                std::fprintf(stderr, "unexpected status %d %d %d\n", status.position, status.speed, status.current);
                return 1;
            }
        }
        const double cpuUs = processCpuUs() - cpuStart;
        std::printf("%.3f %.3f\n", cpuUs / static_cast<double>(count), wallUs / static_cast<double>(count));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
