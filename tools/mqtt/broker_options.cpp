/*
 * Checks what the user says about the broker, the topics and the credentials, and turns it into
 * values. The check functions return nullopt for good input, else a text ready to show, and leave
 * showing it to the caller. readBroker has to run before checkCaFile, which needs the tls flag it
 * sets, and loadPassword before checkCredentials, which judges the password it found.
 */
#include "broker_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "command_line.h"

namespace zentravo::mqtt {

namespace {

constexpr std::size_t kMaxNameLength = 64;

}  // namespace

const char* const kPasswordVariable = "ZENTRAVO_MQTT_PASSWORD";

const std::vector<OptionHelp>& brokerHelp()
{
    static const std::vector<OptionHelp> help = {
        {"--broker URL", "mqtt://HOST[:PORT] (default mqtt://127.0.0.1:1883) or mqtts://HOST[:PORT]"},
        {"--ca-file FILE", "certificates to trust for mqtts:// (default: the system's)"},
        {"--username NAME", "the broker's user name"},
        {"--password-file FILE", "the password, the file's first line; else $ZENTRAVO_MQTT_PASSWORD"},
    };
    return help;
}

const OptionHelp& topicPrefixHelp()
{
    static const OptionHelp help = {"--topic-prefix P", "the topics' first levels (default zentravo)"};
    return help;
}

std::string helpLine(const OptionHelp& help, std::size_t column)
{
    std::string line = std::string("  ") + help.option;
    // An option too long for the column still gets one space before its meaning. With column 20, "
    // --broker URL" is 14 characters and gets 6 spaces.
    line.append(line.size() < column ? column - line.size() : 1, ' ');
    return line + help.meaning;
}

std::optional<std::string> readBroker(const std::string& url, Broker& broker)
{
    const std::string usage = " (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
    // Filled in here and copied out at the end, so that a refused URL leaves the caller's broker
    // as it was.
    Broker b;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        b.port = 8883;
        rest = url.substr(8);
    } else {
        return "bad broker '" + url + "'" + usage;
    }
    if (rest.find('@') != std::string::npos) {
        // Not echoed: the part before the @ may be a password.
        return std::string("bad broker: no user or password in its URL; use --username and --password-file");
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return "bad broker '" + url + "': no ] after the IPv6 address";
        }
        // For "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and `after` is ":1884".
        b.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return "bad broker '" + url + "'" + usage;
        }
        portText = after.empty() ? "" : after.substr(1);
        if (after == ":") {
            return "bad broker '" + url + "': no port after the colon";
        }
    } else {
        // Without a colon, substr takes the whole rest as the host and portText stays empty. An
        // IPv6 address without brackets, such as "::1", has its first colon at 0, which leaves an
        // empty host for the check below to refuse.
        const std::size_t colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                return "bad broker '" + url + "': no port after the colon";
            }
        }
    }
    if (b.host.empty() || b.host.find('/') != std::string::npos) {
        return "bad broker '" + url + "'" + usage;
    }
    // Starts as the scheme's default, 1883 or 8883, and stays so when the URL names no port.
    long long port = b.port;
    if (!portText.empty() && !app::parseInteger(portText, 1, 65535, port)) {
        return "bad port in broker '" + url + "' (1 to 65535)";
    }
    b.port = static_cast<int>(port);
    broker = b;
    return std::nullopt;
}

std::optional<std::string> checkTopicPrefix(const std::string& prefix)
{
    // The test for an empty prefix comes first, as front() and back() need a character. "a/b"
    // passes; "/a", "a/", "a//b" and "a/+" do not. A NUL is refused because the topic goes to the
    // MQTT library as a C string, which would end there.
    if (!prefix.empty() && prefix.front() != '/' && prefix.back() != '/' &&
        prefix.find_first_of("+#") == std::string::npos && prefix.find("//") == std::string::npos &&
        prefix.find('\0') == std::string::npos) {
        return std::nullopt;
    }
    return "bad topic prefix '" + prefix + "' (topic levels without + or #, no leading, trailing or empty level)";
}

bool validName(const std::string& name)
{
    // The length counts bytes. The unsigned char matters: isalnum is undefined for the negative
    // values a plain char may have.
    return !name.empty() && name.size() <= kMaxNameLength &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
           });
}

std::optional<std::string> checkId(const std::string& id)
{
    if (validName(id)) {
        return std::nullopt;
    }
    return "bad id '" + id + "' (letters, digits, _ - . up to 64)";
}

std::optional<std::string> checkCaFile(const std::string& caFile, const Broker& broker)
{
    if (!caFile.empty() && !broker.tls) {
        return std::string("--ca-file is for an mqtts:// broker");
    }
    return std::nullopt;
}

std::string passwordRefused()
{
    return "--password is refused: a password on the command line is seen by every user of the machine (ps); "
           "use --password-file FILE or $ZENTRAVO_MQTT_PASSWORD";
}

bool loadPassword(const std::string& passwordFile, std::optional<std::string>& password, std::string& problem)
{
    password.reset();
    if (passwordFile.empty()) {
        // A variable that is set but empty gives an empty password, not none, so checkCredentials
        // asks for a user name then too.
        if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
            password = std::string(fromEnvironment);
        }
        return true;
    }
    std::error_code error;
    if (std::filesystem::is_directory(passwordFile, error)) {
        // Opening a directory succeeds; reading it gives nothing, which is no password.
        problem = "cannot read the password file " + passwordFile + ": " + std::strerror(EISDIR);
        return false;
    }
    std::ifstream file(passwordFile, std::ios::binary);
    if (!file.is_open()) {
        problem = "cannot read the password file " + passwordFile + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    std::getline(file, text);
    // The file is read as bytes, so a line that ends in CR LF still has its CR here: "abc\r"
    // becomes "abc".
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    password = text;
    return true;
}

std::optional<std::string> checkCredentials(const std::optional<std::string>& password, const std::string& username)
{
    if (password && username.empty()) {
        return std::string("a password without --username: name the user too");
    }
    return std::nullopt;
}

}  // namespace zentravo::mqtt
