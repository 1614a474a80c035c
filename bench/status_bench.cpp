// The C++ client's side of bench/python_bench.py: COUNT status reads on PORT with the client on a
// bus of Bus::open (length framing, as the Python package's), after one warm-up read. Prints the
// process's CPU time and the wall time of the reads, in microseconds, on one line.

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/console.h"

namespace {

double processCpuUs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: zentravo_bench_status PORT COUNT\n";
        return 2;
    }
    const std::string port = argv[1];
    const int count = std::stoi(argv[2]);
    Zentravo_p_rtu_Servo servo(zentravo::Bus::open(port, zentravo::LineSettings{}, 1.0), 1);
    servo.setOutput([](zentravo::Channel, const std::string&) {});
    if (!servo.connect()) {
        std::cerr << "zentravo_bench_status: cannot connect to " << port << "\n";
        return 1;
    }
    servo.readStatus();
    const double cpu = processCpuUs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        servo.readStatus();
    }
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::cout << processCpuUs() - cpu << " " << wall << "\n";
    return 0;
}
