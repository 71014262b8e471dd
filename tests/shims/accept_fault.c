// Loaded with LD_PRELOAD into a server under test, it makes accept(2) on
// chosen listening ports fail the way Linux reports the errors of a waiting
// connection: the connection is taken off the queue and closed, and accept
// returns -1 with the error.
//
// The file named by ZYL_ACCEPT_FAULTS holds lines "port errno count", one per
// port: the first `count` connections accepted on `port` after the line
// appeared fail with `errno`. It is read at every accept, so a test can arm
// it while the server runs; a line is added, never changed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*accept_fn)(int, struct sockaddr*, socklen_t*);

enum { port_slots = 16 };

static struct {
    int port;
    int failed;
} spent[port_slots];
static pthread_mutex_t spent_lock = PTHREAD_MUTEX_INITIALIZER;

static int local_port(int fd) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr*)&address, &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&address)->sin6_port);
    return -1;
}

// The error the next connection on the port is to fail with, 0 for none; a
// fault handed out here is spent.
static int take_fault(int port) {
    const char* path = getenv("ZYL_ACCEPT_FAULTS");
    if (!path || port <= 0) return 0;
    FILE* file = fopen(path, "r");
    if (!file) return 0;
    int wanted_port, error, count, fault = 0;
    pthread_mutex_lock(&spent_lock);
    while (!fault && fscanf(file, "%d %d %d", &wanted_port, &error, &count) == 3) {
        if (wanted_port != port) continue;
        for (int i = 0; i < port_slots; ++i) {
            if (spent[i].port != 0 && spent[i].port != port) continue;
            spent[i].port = port;
            if (spent[i].failed < count) {
                ++spent[i].failed;
                fault = error;
            }
            break;
        }
    }
    pthread_mutex_unlock(&spent_lock);
    fclose(file);
    return fault;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    static accept_fn real_accept;
    accept_fn real = __atomic_load_n(&real_accept, __ATOMIC_ACQUIRE);
    if (!real) {
        real = (accept_fn)dlsym(RTLD_NEXT, "accept");
        __atomic_store_n(&real_accept, real, __ATOMIC_RELEASE);
    }
    const int connection = real(fd, address, length);
    if (connection < 0) return connection;
    const int fault = take_fault(local_port(fd));
    if (!fault) return connection;
    close(connection);
    errno = fault;
    return -1;
}
