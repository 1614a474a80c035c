// zentravo: moves and reads a servo-stepper controller from the shell.

#include <string>

#include "args.h"
#include "commands.h"
#include "console_setup.h"
#include "interrupt.h"
#include "zentravo/console.h"
#include "zentravo/version.h"

int main(int argc, char** argv)
{
    // Declared before the guard so that it is destroyed after it: the guard keeps using the token
    // until its destructor has run.
    zentravo::app::StopToken stop;
    const zentravo::app::InterruptGuard interrupts(stop);
    zentravo::app::useUtf8Console();
    const zentravo::cli::Parsed parsed = zentravo::cli::parse(argc, argv);
    switch (parsed.outcome) {
    case zentravo::cli::Outcome::help:
        for (const std::string& line : parsed.text) {
            zentravo::console::out(line);
        }
        // A failed write becomes a stop request here, so help piped into a closed reader ends with
        // that request's status and not 0.
        zentravo::cli::checkOutput(stop);
        return stop.requested() ? stop.exitStatus() : 0;
    case zentravo::cli::Outcome::version:
        zentravo::console::out(std::string("zentravo ") + zentravo::version());
        zentravo::cli::checkOutput(stop);
        return stop.requested() ? stop.exitStatus() : 0;
    // All of this goes to standard error, and status 2 tells a bad command line from the 1 of a
    // connection or device error.
    case zentravo::cli::Outcome::bad:
        zentravo::console::err("zentravo: " + parsed.problem);
        for (const std::string& line : parsed.text) {
            zentravo::console::err(line);
        }
        return 2;
    case zentravo::cli::Outcome::run:
        break;
    }
    return zentravo::cli::execute(parsed.invocation, stop);
}
