/*
 * Declares the server's error types, each deriving from std::runtime_error so that what() carries
 * the text. Their parameters come in a few shapes: an endpoint of address and port, a command line
 * or user name, or the free text of a failing call. C-string parameters all pass through
 * details::str, so a null pointer adds nothing to the message instead of failing while the
 * exception is built. Types without parameters give the same what() for every instance.
 */
#pragma once
// One exception class per failure cause. Each builds its whole message in its
// constructor and adds no data; callers catch std::exception and log what().
// Only max_request_timeout is ever caught by its own type (the HTTP relay
// answers it with the fixed time-out reply).

#include <stdexcept>
#include <string>

namespace zyl::except {

namespace details {
// A null pointer becomes an empty string, because constructing std::string from null is undefined
// behaviour.
inline std::string str(const char* text) { return text ? std::string(text) : std::string(); }
}  // namespace details

// With a null ip and port 80 the message is "(IP:; PORT: 80) The timeout of the request."
struct max_request_timeout : std::runtime_error {
    max_request_timeout(const char* ip, int port)
        : std::runtime_error("(IP:" + details::str(ip) + "; PORT: " + std::to_string(port) +
                             ") The timeout of the request.") {}
};

// Adds HOST and PATH inside the same bracket; max_response_timeout_fi below differs only in its
// closing sentence.
struct max_request_timeout_fi : std::runtime_error {
    max_request_timeout_fi(const char* ip, int port, const char* host, const char* path)
        : std::runtime_error("(IP:" + details::str(ip) + "; PORT: " + std::to_string(port) +
                             "; HOST: " + details::str(host) + "; PATH: " + details::str(path) +
                             ") The timeout of the request.") {}
};

struct max_response_timeout_fi : std::runtime_error {
    max_response_timeout_fi(const char* ip, int port, const char* host, const char* path)
        : std::runtime_error("(IP:" + details::str(ip) + "; PORT: " + std::to_string(port) +
                             "; HOST: " + details::str(host) + "; PATH: " + details::str(path) +
                             ") The timeout of the response.") {}
};

// The command line is quoted; a null one gives "Failed to start the process: ''".
struct process_start : std::runtime_error {
    explicit process_start(const char* command_line)
        : std::runtime_error("Failed to start the process: '" + details::str(command_line) + "'") {}
};

struct process_timeout : std::runtime_error {
    explicit process_timeout(const char* command_line)
        : std::runtime_error("The process startup timeout has expired '" + details::str(command_line) +
                             "'") {}
};

// Only the user name goes into the message.
struct authuser : std::runtime_error {
    explicit authuser(const char* user)
        : std::runtime_error("Failed to authenticate for user '" + details::str(user) + "'") {}
};

// The text is a std::string and is appended directly after the colon, with no space in between.
struct net_initialize : std::runtime_error {
    explicit net_initialize(const std::string& text) : std::runtime_error("Net starup error :" + text) {}
};

struct incorrectipformat : std::runtime_error {
    explicit incorrectipformat(const char* address)
        : std::runtime_error("Invalid IP address format '" + details::str(address) + "'") {}
};

// The types from here through socketagain take no arguments, so their message never varies.
struct filelimit : std::runtime_error {
    filelimit() : std::runtime_error("The system limit on the total number of open files has been reached.") {}
};

struct nomem : std::runtime_error {
    nomem() : std::runtime_error("Not enough memory to create an object") {}
};

struct createsocket : std::runtime_error {
    explicit createsocket(const char* text)
        : std::runtime_error("Failed to create socket. " + details::str(text)) {}
};

struct socketagain : std::runtime_error {
    socketagain()
        : std::runtime_error(
              "The socket is marked non-blocking and the requested operation would block or a receive "
              "timeout had been set and the timeout expired before data was received") {}
};

// A null address, port 25 and the text "refused" give "Connection error '' on port 25:refused",
// with no space after the colon.
struct connection_error : std::runtime_error {
    connection_error(const char* address, int port, const char* text)
        : std::runtime_error("Connection error '" + details::str(address) + "' on port " +
                             std::to_string(port) + ":" + details::str(text)) {}
};

// The address is not quoted here or in addrinuse, unlike in connection_error.
struct accessbind : std::runtime_error {
    accessbind(const char* address, int port)
        : std::runtime_error("Access denied to bind socket at address " + details::str(address) +
                             " on port " + std::to_string(port)) {}
};

struct addrinuse : std::runtime_error {
    addrinuse(const char* address, int port)
        : std::runtime_error("The given address is already in use " + details::str(address) + " on port " +
                             std::to_string(port)) {}
};

// The text follows ". ", so a null text leaves the message ending in a period and a space;
// listenerror is built the same way.
struct errorbind : std::runtime_error {
    errorbind(const char* address, int port, const char* text)
        : std::runtime_error("Failed to bind to address " + details::str(address) + " on port " +
                             std::to_string(port) + ". " + details::str(text)) {}
};

struct listenerror : std::runtime_error {
    listenerror(const char* address, int port, const char* text)
        : std::runtime_error("Failed to listen to address " + details::str(address) + " on port " +
                             std::to_string(port) + ". " + details::str(text)) {}
};

struct connreset : std::runtime_error {
    connreset() : std::runtime_error("Connection reset by peer.") {}
};

struct connrefused : std::runtime_error {
    connrefused() : std::runtime_error("A remote host refused to allow the network connection.") {}
};

// As with createsocket and socketrec, a null text leaves a trailing space after the fixed
// sentence.
struct socketsend : std::runtime_error {
    explicit socketsend(const char* text) : std::runtime_error("Data sending error. " + details::str(text)) {}
};

struct socketempty : std::runtime_error {
    socketempty() : std::runtime_error("Empty data on socket.") {}
};

struct socketrec : std::runtime_error {
    explicit socketrec(const char* text)
        : std::runtime_error("Error getting data from socket. " + details::str(text)) {}
};

}  // namespace zyl::except
