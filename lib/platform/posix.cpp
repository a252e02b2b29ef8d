// POSIX implementation of the platform layer: BSD sockets, poll,
// getifaddrs and an asynchronous name lookup. Event objects are emulated
// with a small static pool; each records the socket it is bound to and
// what it waits for, and turns the socket's poll state into the read,
// connect and close events that the library's transport expects.
#include "platform.h"

#include "core/connect_code.h"
#include "karvel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Event_Slot {
    bool in_use;
    int fd;               // bound socket, -1 while unbound
    uint32_t mask;        // PLAT_FD_* the binding asks for
    bool stream;          // stream sockets report a close event
    bool connect_pending; // a connect was started and not yet reported
    bool unanswered;      // the connect found no host there: no event comes
    uint32_t recorded;    // events the last wait saw, until read
};

// The library holds one event object at a time; the spare slots let a
// host's own code or a second library copy in a test not fail at once.
Event_Slot event_pool[4];

// Every socket this layer opened and has not closed, so that the clean-up
// can release what calls that overlapped left behind, as Winsock's does.
// Entries hold the descriptor plus one; 0 is a free entry.
int open_sockets[32];

void remember_socket(int fd) {
    for (int &entry : open_sockets)
        if (entry == 0) {
            entry = fd + 1;
            return;
        }
}

void forget_socket(int fd) {
    for (int &entry : open_sockets)
        if (entry == fd + 1) entry = 0;
}

int fd_of(Plat_Socket socket) { return socket == PLAT_SOCKET_BAD ? -1 : (int)socket; }

Event_Slot *slot_of(Plat_Event event) {
    for (Event_Slot &slot : event_pool)
        if (&slot == event && slot.in_use) return &slot;
    return nullptr;
}

Event_Slot *slot_bound_to(int fd) {
    for (Event_Slot &slot : event_pool)
        if (slot.in_use && slot.fd == fd) return &slot;
    return nullptr;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Linux gives up a connect when no host answers the address resolution
// (or a router says so); Windows keeps trying until the caller's wait
// runs out, which is what the library's time-out expects.
bool no_host_answered(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == EHOSTUNREACH || error == ENETUNREACH;
}

// The events a slot reports: those it was bound for, and the connect's.
uint32_t wanted(const Event_Slot *slot) { return slot->mask | (slot->connect_pending ? PLAT_FD_CONNECT : 0u); }

// What the socket would report right now, as PLAT_FD_* bits.
uint32_t pending_events(Event_Slot *slot, short revents) {
    if (slot->connect_pending && (revents & (POLLERR | POLLHUP)) && no_host_answered(slot->fd)) {
        slot->connect_pending = false;
        slot->unanswered = true;
    }
    if (slot->unanswered) return 0;
    uint32_t events = 0;
    if (slot->connect_pending && (revents & (POLLOUT | POLLERR | POLLHUP))) events |= PLAT_FD_CONNECT;
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        if (!slot->stream) {
            if (revents & POLLIN) events |= PLAT_FD_READ;
        } else {
            // Data with no close or error beside it is a read event as it
            // stands. Otherwise data still waiting is a read event, and an
            // orderly close or a reset with nothing left to read is a
            // close event: only then does a peek tell the two apart.
            if (!(revents & (POLLERR | POLLHUP | POLLRDHUP))) return (events | PLAT_FD_READ) & wanted(slot);
            char byte;
            ssize_t n = recv(slot->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) events |= PLAT_FD_READ;
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) events |= PLAT_FD_CLOSE;
        }
    }
    return events & wanted(slot);
}

short poll_mask(Event_Slot *slot) {
    short mask = 0;
    // A stream's close shows as POLLRDHUP, so that data alone needs no peek.
    if (slot->mask & (PLAT_FD_READ | PLAT_FD_CLOSE)) mask |= slot->stream ? (short)(POLLIN | POLLRDHUP) : (short)POLLIN;
    if (slot->connect_pending) mask |= POLLOUT;
    return mask;
}

uint32_t poll_now(Event_Slot *slot) {
    pollfd p = {slot->fd, poll_mask(slot), 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    return pending_events(slot, p.revents);
}

// The stream socket this layer made, non-blocking from the start, until it
// is closed: binding it to an event needs no system call to learn its type
// or to change its flags. -1 while there is none.
int own_stream_fd = -1;

Plat_Socket new_socket(int type, int protocol) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return PLAT_SOCKET_BAD;
    if (fd == own_stream_fd) own_stream_fd = -1;
    remember_socket(fd);
    return (Plat_Socket)fd;
}

sockaddr_in make_address(uint32_t address, uint16_t port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void Plat_Lock(void) { pthread_mutex_lock(&library_lock); }

void Plat_Unlock(void) { pthread_mutex_unlock(&library_lock); }

int Plat_Startup(uint16_t requested, uint16_t *granted) {
    // BSD sockets need no start-up; grant what was asked up to 2.2.
    *granted = requested < 0x0202 ? requested : (uint16_t)0x0202;
    return 0;
}

// Between two library calls nothing of the library's is open, so whatever
// is still open here was left behind; it is released at every clean-up, so
// that a closed library always starts again from a clean state.
void Plat_Cleanup(void) {
    for (int &entry : open_sockets)
        if (entry != 0) {
            close(entry - 1);
            entry = 0;
        }
    for (Event_Slot &slot : event_pool) slot.in_use = false;
}

Plat_Socket Plat_Probe_Socket(void) { return new_socket(SOCK_DGRAM, 0); }

// The library's stream socket is only ever used bound to its event, which
// makes it non-blocking anyway: it is made so at once.
Plat_Socket Plat_Stream_Socket(void) {
    Plat_Socket socket = new_socket(SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (socket != PLAT_SOCKET_BAD) own_stream_fd = fd_of(socket);
    return socket;
}

Plat_Socket Plat_Datagram_Socket(void) {
    Plat_Socket socket = new_socket(SOCK_DGRAM, 0);
    if (socket != PLAT_SOCKET_BAD) {
        int on = 1;
        setsockopt(fd_of(socket), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    return socket;
}

void Plat_Shutdown(Plat_Socket socket) { shutdown(fd_of(socket), SHUT_RDWR); }

void Plat_Close_Socket(Plat_Socket socket) {
    int fd = fd_of(socket);
    if (fd < 0) return;
    if (Event_Slot *slot = slot_bound_to(fd)) slot->fd = -1;
    if (fd == own_stream_fd) own_stream_fd = -1;
    forget_socket(fd);
    close(fd);
}

int Plat_Interface_List(Plat_Socket probe, Plat_Interface *list, uint32_t capacity, uint32_t *count) {
    if (fd_of(probe) < 0) return -1;
    ifaddrs *all;
    if (getifaddrs(&all) != 0) return -1;
    uint32_t used = 0;
    int result = 0;
    for (ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (used == capacity) {
            result = -1;
            break;
        }
        uint32_t flags = 0;
        if (ifa->ifa_flags & IFF_UP) flags |= PLAT_IFF_UP;
        if (ifa->ifa_flags & IFF_BROADCAST) flags |= PLAT_IFF_BROADCAST;
        if (ifa->ifa_flags & IFF_LOOPBACK) flags |= PLAT_IFF_LOOPBACK;
        if (ifa->ifa_flags & IFF_POINTOPOINT) flags |= PLAT_IFF_POINTTOPOINT;
        if (ifa->ifa_flags & IFF_MULTICAST) flags |= PLAT_IFF_MULTICAST;
        list[used].flags = flags;
        list[used].address = ((sockaddr_in *)ifa->ifa_addr)->sin_addr.s_addr;
        list[used].netmask = ifa->ifa_netmask ? ((sockaddr_in *)ifa->ifa_netmask)->sin_addr.s_addr : 0;
        used++;
    }
    freeifaddrs(all);
    if (result == 0) *count = used;
    return result;
}

Plat_Event Plat_Event_Create(void) {
    for (Event_Slot &slot : event_pool) {
        if (!slot.in_use) {
            slot = Event_Slot{true, -1, 0, false, false, false, 0};
            return &slot;
        }
    }
    return PLAT_EVENT_BAD;
}

void Plat_Event_Close(Plat_Event event) {
    if (Event_Slot *slot = slot_of(event)) slot->in_use = false;
}

int Plat_Event_Select(Plat_Socket socket, Plat_Event event, uint32_t mask) {
    Event_Slot *slot = slot_of(event);
    int fd = fd_of(socket);
    if (!slot || fd < 0) return -1;
    int type = SOCK_STREAM;
    if (fd != own_stream_fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
        socklen_t type_size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) return -1;
    }
    slot->fd = fd;
    slot->mask = mask;
    slot->recorded = 0;
    slot->unanswered = false;
    slot->stream = type == SOCK_STREAM;
    return 0;
}

int Plat_Event_Wait(Plat_Event event, uint32_t timeout_ms) {
    Event_Slot *slot = slot_of(event);
    if (!slot) return PLAT_WAIT_FAILED;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0) left = 0;
        if (slot->fd < 0 || slot->unanswered) {
            // An unbound event, or one whose connect found no host, is
            // never signalled.
            Plat_Pause((uint32_t)left);
            return PLAT_WAIT_TIMEOUT;
        }
        pollfd p = {slot->fd, poll_mask(slot), 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno != EINTR) return PLAT_WAIT_FAILED;
        if (n > 0) {
            slot->recorded = pending_events(slot, p.revents);
            if (slot->recorded) return PLAT_WAIT_SIGNALLED;
        }
        if (now_ms() >= deadline) return PLAT_WAIT_TIMEOUT;
        // Ready without an event of interest (for instance an error on a
        // datagram socket): keep waiting out the bound.
        if (n > 0) Plat_Pause(1);
    }
}

int Plat_Event_Enum(Plat_Socket socket, Plat_Event event, uint32_t *events) {
    Event_Slot *slot = slot_of(event);
    if (!slot || slot->fd < 0 || slot->fd != fd_of(socket)) return -1;
    // What the wait recorded, or, without a wait before, what is pending now.
    *events = slot->recorded ? slot->recorded : poll_now(slot);
    slot->recorded = 0;
    if (*events & PLAT_FD_CONNECT) slot->connect_pending = false;
    return 0;
}

int Plat_Connect(Plat_Socket socket, uint32_t address, uint16_t port) {
    int fd = fd_of(socket);
    sockaddr_in sa = make_address(address, port);
    int rc = connect(fd, (sockaddr *)&sa, sizeof sa);
    Event_Slot *slot = slot_bound_to(fd);
    if (rc == 0) {
        if (slot) slot->connect_pending = true;
        return PLAT_CONNECT_DONE;
    }
    // A refusal that the kernel reports at once is still, as far as the
    // caller sees, an attempt that completes with a connect event; its
    // ERR_SENDERR shows at the first send.
    int code = Net_Connect_Code(errno);
    if (code == 0 || code == ERR_SENDERR) {
        if (slot) slot->connect_pending = true;
        return PLAT_CONNECT_PENDING;
    }
    return PLAT_CONNECT_FAILED;
}

int Plat_Bind(Plat_Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in sa = make_address(address, port);
    return bind(fd_of(socket), (sockaddr *)&sa, sizeof sa) == 0 ? 0 : -1;
}

int Plat_Send(Plat_Socket socket, const char *data, int length) {
    // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host.
    ssize_t n = send(fd_of(socket), data, (size_t)length, MSG_NOSIGNAL);
    return n < 0 ? PLAT_IO_FAILED : (int)n;
}

int Plat_Recv(Plat_Socket socket, char *buffer, int length) {
    ssize_t n = recv(fd_of(socket), buffer, (size_t)length, 0);
    return n < 0 ? PLAT_IO_FAILED : (int)n;
}

int Plat_Send_To(Plat_Socket socket, const char *data, int length, uint32_t address, uint16_t port) {
    sockaddr_in sa = make_address(address, port);
    ssize_t n = sendto(fd_of(socket), data, (size_t)length, MSG_NOSIGNAL, (sockaddr *)&sa, sizeof sa);
    return n < 0 ? PLAT_IO_FAILED : (int)n;
}

int Plat_Recv_From(Plat_Socket socket, char *buffer, int capacity, uint32_t *sender) {
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    iovec iov = {buffer, (size_t)capacity};
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_of(socket), &msg, 0);
    if (n < 0) return PLAT_IO_FAILED;
    *sender = from.sin_addr.s_addr;
    if (msg.msg_flags & MSG_TRUNC) return PLAT_RECV_TOO_LONG;
    return (int)n;
}

uint32_t Plat_Inet_Addr(const char *text) { return inet_addr(text); }

namespace {

// Name lookups run asynchronously, so that the call can stop waiting at
// its time-out. A lookup given up on may still be running in the C
// library, which writes into its request when it ends; so requests live
// here, and one is taken again only once its lookup has ended.
struct Lookup {
    gaicb request;
    char name[64];
    bool busy;
};
Lookup lookups[4];
const addrinfo IPV4_ONLY = {0, AF_INET, 0, 0, 0, nullptr, nullptr, nullptr};

void release_lookup(Lookup &lookup) {
    if (lookup.request.ar_result) freeaddrinfo(lookup.request.ar_result);
    lookup.request.ar_result = nullptr;
    lookup.busy = false;
}

Lookup *free_lookup() {
    for (Lookup &lookup : lookups)
        if (lookup.busy && gai_error(&lookup.request) != EAI_INPROGRESS) release_lookup(lookup);
    for (Lookup &lookup : lookups)
        if (!lookup.busy) return &lookup;
    return nullptr;
}

} // namespace

int Plat_Resolve(const char *name, uint32_t *address, uint32_t timeout_ms) {
    // A dotted address needs no lookup (the resolver allocates, and may
    // ask the network).
    in_addr dotted;
    if (inet_aton(name, &dotted) != 0) {
        *address = dotted.s_addr;
        return 0;
    }
    // Every request still running after earlier time-outs: no room for
    // another, which fails at once.
    Lookup *lookup = free_lookup();
    if (!lookup || strlen(name) >= sizeof lookup->name) return -1;
    memcpy(lookup->name, name, strlen(name) + 1);
    memset(&lookup->request, 0, sizeof lookup->request);
    lookup->request.ar_name = lookup->name;
    lookup->request.ar_request = &IPV4_ONLY;
    gaicb *list[1] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return -1;
    lookup->busy = true;

    long long deadline = now_ms() + timeout_ms;
    for (long long left = timeout_ms; gai_error(&lookup->request) == EAI_INPROGRESS && left > 0;
         left = deadline - now_ms()) {
        timespec rest = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
        gai_suspend(list, 1, &rest);
    }
    int outcome = gai_error(&lookup->request);
    if (outcome == EAI_INPROGRESS) {
        // Cancelled now, or left to end on its own and be released by a
        // later lookup.
        int cancelled = gai_cancel(&lookup->request);
        if (cancelled == EAI_CANCELED || cancelled == EAI_ALLDONE) release_lookup(*lookup);
        return -1;
    }
    const addrinfo *answer = lookup->request.ar_result;
    if (outcome == 0 && answer && answer->ai_family == AF_INET)
        *address = ((const sockaddr_in *)answer->ai_addr)->sin_addr.s_addr;
    else outcome = -1;
    release_lookup(*lookup);
    return outcome == 0 ? 0 : -1;
}

void Plat_Inet_Ntoa(uint32_t address, char *text) {
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, 16);
}

namespace {

// The system's programs are looked for in these folders only, in this
// order, and run with nothing of the caller's environment: a program of
// that name earlier on the caller's PATH would otherwise run as root.
const char *const SYSTEM_FOLDERS[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
char SYSTEM_PATH[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
char C_LOCALE[] = "LC_ALL=C";

// The first system folder's program of that name, into path; false when
// none holds one.
bool system_program(const char *name, char *path, size_t size) {
    for (const char *folder : SYSTEM_FOLDERS) {
        int length = snprintf(path, size, "%s/%s", folder, name);
        struct stat info;
        if (length > 0 && (size_t)length < size && stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
            access(path, X_OK) == 0)
            return true;
    }
    return false;
}

// Linux's arp takes a hardware address with ':' separators only.
void colon_separated_mac(const unsigned char mac[6], char *text) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; i++) {
        text[3 * i] = digits[mac[i] >> 4];
        text[3 * i + 1] = digits[mac[i] & 0x0F];
        text[3 * i + 2] = i < 5 ? ':' : '\0';
    }
}

} // namespace

int Plat_Add_Static_Arp(uint32_t address, const unsigned char mac[6]) {
    char arp[64], pkexec[64], ip_text[16], mac_text[18];
    if (!system_program("arp", arp, sizeof arp)) return PLAT_ARP_MISSING;
    Plat_Inet_Ntoa(address, ip_text);
    colon_separated_mac(mac, mac_text);
    // Everything is made before the fork: the child of a threaded host
    // may only make system calls. Not root: pkexec asks for elevation and
    // is handed arp's full path.
    char set[] = "-s";
    char *argv[6];
    int argc = 0;
    if (geteuid() != 0 && system_program("pkexec", pkexec, sizeof pkexec)) argv[argc++] = pkexec;
    argv[argc++] = arp;
    argv[argc++] = set;
    argv[argc++] = ip_text;
    argv[argc++] = mac_text;
    argv[argc] = nullptr;
    char *envp[] = {SYSTEM_PATH, C_LOCALE, nullptr};

    // The program runs detached and is not waited for: the short-lived
    // middle child is reaped here, so no zombie stays behind. A keeper
    // process stays the program's parent until it ends, since pkexec
    // refuses a caller whose parent has gone.
    pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            pid_t program_pid = fork();
            if (program_pid == 0) {
                int null_fd = open("/dev/null", O_RDWR);
                if (null_fd >= 0) {
                    dup2(null_fd, 0);
                    dup2(null_fd, 1);
                    dup2(null_fd, 2);
                    if (null_fd > 2) close(null_fd);
                }
                execve(argv[0], argv, envp);
                _exit(127);
            }
            if (program_pid > 0)
                while (waitpid(program_pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            _exit(0);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

void Plat_Pause(uint32_t ms) {
    timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
