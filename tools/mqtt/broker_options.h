#pragma once
// What the bridge and the console share to reach a broker: its URL, the credentials and the
// topic prefix, checked by the same rules and told by the same texts in both programs.

#include <optional>
#include <string>
#include <vector>

namespace zentravo::mqtt {

struct Broker {
    bool tls = false;  // mqtts://
    std::string host = "127.0.0.1";
    int port = 1883;
};

// The environment's password, read when no --password-file is given.
extern const char* const kPasswordVariable;

// One option's line of a help text, aligned by the program that shows it.
struct OptionHelp {
    const char* option;
    const char* meaning;
};
// --broker, --ca-file, --username and --password-file, in that order.
const std::vector<OptionHelp>& brokerHelp();
const OptionHelp& topicPrefixHelp();
// "  OPTION   MEANING", the meaning starting at `column`.
std::string helpLine(const OptionHelp& help, std::size_t column);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], an IPv6 address in brackets; nullopt when good,
// else the problem. A user or password in the URL is refused without echoing it.
std::optional<std::string> readBroker(const std::string& url, Broker& broker);
// Topic levels without + or #, and no leading, trailing or empty level.
std::optional<std::string> checkTopicPrefix(const std::string& prefix);
// A client id's start, or a topic level of a controller's name: letters, digits, _ - . up to 64.
bool validName(const std::string& name);
std::optional<std::string> checkId(const std::string& id);
// A CA file is for TLS only.
std::optional<std::string> checkCaFile(const std::string& caFile, const Broker& broker);
// Why --password is refused.
std::string passwordRefused();

// The password: the file's first line when `passwordFile` names one, else the environment's,
// else none. False with `problem` when the file cannot be read (an exit status of 1).
bool loadPassword(const std::string& passwordFile, std::optional<std::string>& password, std::string& problem);
// A password needs a user name; the problem (a usage error) or nullopt.
std::optional<std::string> checkCredentials(const std::optional<std::string>& password, const std::string& username);

}  // namespace zentravo::mqtt
