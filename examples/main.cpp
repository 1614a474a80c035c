// Smallest use of the SDK: connect, optionally move, read back position, speed and current.
//   zentravo-example PORT [POSITION]

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Zentravo_p_rtu_Servo.h"

// Runs one command-line session and returns 2 for a wrong argument count, 1 for a failed connect
// or an exception, 0 once the readings are printed.
int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: zentravo-example PORT [POSITION]\n";
        return 2;
    }
    try {
        Zentravo_p_rtu_Servo servo(argv[1], 1, 115200, 1.0);
        if (!servo.connect()) {
            return 1;
        }
        if (argc == 3) {
            // std::stoi throws on text with no leading number, which ends in the handler below;
            // "90x" passes as 90.
            servo.moveTo(std::stoi(argv[2]), 50, 25, 60, 60, true);
        }
        // Three separate reads, so during a motion the values can belong to different moments.
        const int position = servo.readPosition();
        const int speed = servo.readSpeed();
        const int current = servo.readCurrent();
        std::cout << "position " << position << ", speed " << speed << ", current " << current << std::endl;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
