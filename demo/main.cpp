// Demonstration of the motion controller client: connect, monitor, five cycles between
// positions 9000 and 0, a final move home.

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "Zentravo_p_rtu_Servo.h"
#include "console_setup.h"
#include "options.h"
#include "signals.h"
#include "zentravo/console.h"
#include "zentravo/version.h"

namespace {

void pause(int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Paced by fixed pauses alone: five cycles of 3 s + 3 s and a last 1 s make at least 31 s,
// whatever the moves themselves take. Expects a servo that is already connected.
void runSequence(Zentravo_p_rtu_Servo& servo)
{
    constexpr int cycles = 5;
    constexpr int farPosition = 9000;
    constexpr int homePosition = 0;
    constexpr int speed = 50;
    constexpr int force = 25;
    constexpr int paramA = 60;
    constexpr int paramB = 60;

    // Started before the first move and stopped after the last pause, so the monitor spans the
    // whole sequence.
    servo.startMonitoring(0.5);
    // The messages below spell out 5, 9000 and 0 as text, so a change to the constants above has
    // to be repeated there.
    for (int k = 1; k <= cycles; ++k) {
        zentravo::console::out("\n--- 第 " + std::to_string(k) + "/5 次循环 ---");
        zentravo::console::out("执行阶段 1: 移动到位置 9000...");
        servo.moveTo(farPosition, speed, force, paramA, paramB, true);
        pause(3);
        zentravo::console::out("执行阶段 2: 移动到位置 0...");
        servo.moveTo(homePosition, speed, force, paramA, paramB, true);
        pause(3);
    }
    zentravo::console::out("\n循环结束，确认最终状态为张开 (位置 0)...");
    // The fifth cycle already ended with this same target, so this repeats the command and a
    // shorter pause follows.
    servo.moveTo(homePosition, speed, force, paramA, paramB, true);
    pause(1);
    servo.stopMonitoring();
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any output, because the help, version and error texts below are printed too.
    zentravo::app::useUtf8Console();

    zentravo::demo::Options options;
    std::string problem;
    // Exit status: 0 for help, version or a completed run, 2 for a bad command line, 1 when
    // connecting or running fails.
    switch (zentravo::demo::parseOptions(argc, argv, options, problem)) {
    case zentravo::demo::ParseResult::help:
        zentravo::console::out(zentravo::demo::usage());
        return 0;
    case zentravo::demo::ParseResult::version:
        zentravo::console::out(std::string("zentravo-demo ") + zentravo::version());
        return 0;
    case zentravo::demo::ParseResult::bad:
        zentravo::console::err(problem);
        zentravo::console::err(zentravo::demo::usage());
        return 2;
    case zentravo::demo::ParseResult::run:
        break;
    }

    zentravo::console::out("正在初始化伺服步进控制器 SDK (端口: " + options.port +
                           ", ID: " + std::to_string(options.slave) + ")...");
    try {
        Zentravo_p_rtu_Servo servo(options.port, options.slave, options.baud, options.timeoutSeconds);
        // Declared after the servo, so it is destroyed first and the servo it was given still
        // exists at that point.
        const zentravo::demo::CloseOnSignal closeOnSignal(servo);
        if (!servo.connect()) {
            zentravo::console::err("连接失败！");
            return 1;
        }
        zentravo::console::out("连接成功！");
        runSequence(servo);
        zentravo::console::out("程序已完成。");
    } catch (const std::exception& error) {
        zentravo::console::err(std::string("发生异常: ") + error.what());
        return 1;
    }
    return 0;
}
