/* The machine's floor for a server of vesk's frames: an echo server in C,
 * with no interpreter and no work per call, in the two shapes a server can
 * take.  bench/load_server.py builds it with the system's C compiler and
 * runs it beside the others, so that their CPU per call can be read against
 * what the kernel alone costs.
 *
 *   floor_server epoll WORKERS   one epoll loop per worker thread, as vesk's
 *                                server: wait, read, write back each whole frame
 *   floor_server threads         a thread per connection, blocking reads, as
 *                                the bare Python echo server
 *
 * It prints its port, serves 127.0.0.1 until its standard input ends, and
 * echoes every whole frame (a 4-byte big-endian length, then the payload)
 * as it came.  A bench tool: a peer that misbehaves is simply dropped.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kCap = 1 << 16 };

struct conn {
    int fd;
    size_t held;
    unsigned char buf[kCap];
};

/* Echoes the whole frames at the front of c->buf; -1 to drop the peer. */
static int echo_frames(struct conn* c)
{
    size_t at = 0;
    while (c->held - at >= 4) {
        const unsigned char* h = c->buf + at;
        const size_t size = 4 + ((size_t)h[0] << 24 | (size_t)h[1] << 16 | (size_t)h[2] << 8 | h[3]);
        if (size > kCap) return -1;
        if (c->held - at < size) break;
        at += size;
    }
    if (at == 0) return 0;
    for (size_t sent = 0; sent < at;) {
        const ssize_t n = send(c->fd, c->buf + sent, at - sent, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += (size_t)n;
    }
    memmove(c->buf, c->buf + at, c->held - at);
    c->held -= at;
    return 0;
}

static int receive(struct conn* c, int flags)
{
    const ssize_t n = recv(c->fd, c->buf + c->held, kCap - c->held, flags);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
    if (n > 0) c->held += (size_t)n;
    return 0;
}

static void drop(struct conn* c)
{
    close(c->fd);
    free(c);
}

/* ---------------------------------------------------------------- epoll */

struct worker {
    int epfd;
};

static void* run_loop(void* arg)
{
    struct worker* w = arg;
    struct epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(w->epfd, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            if (receive(c, MSG_DONTWAIT) < 0 || echo_frames(c) < 0) {
                epoll_ctl(w->epfd, EPOLL_CTL_DEL, c->fd, NULL);
                drop(c);
            }
        }
    }
    return NULL;
}

/* ---------------------------------------------------------------- threads */

static void* run_conn(void* arg)
{
    struct conn* c = arg;
    while (receive(c, 0) == 0 && echo_frames(c) == 0) {}
    drop(c);
    return NULL;
}

/* ---------------------------------------------------------------- main */

struct acceptor {
    int listener;
    int epoll;
    int workers;
    struct worker* loops;
};

static void* run_acceptor(void* arg)
{
    struct acceptor* a = arg;
    for (unsigned next = 0;; ++next) {
        const int fd = accept(a->listener, NULL, NULL);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct conn* c = calloc(1, sizeof *c);
        if (c == NULL) {
            close(fd);
            continue;
        }
        c->fd = fd;
        pthread_t thread;
        if (a->epoll) {
            struct epoll_event event = {.events = EPOLLIN, .data.ptr = c};
            if (epoll_ctl(a->loops[next % (unsigned)a->workers].epfd, EPOLL_CTL_ADD, fd, &event) < 0) drop(c);
        }
        else if (pthread_create(&thread, NULL, run_conn, c) != 0) {
            drop(c);
        }
        else {
            pthread_detach(thread);
        }
    }
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "epoll") != 0 && strcmp(argv[1], "threads") != 0)) {
        fprintf(stderr, "usage: floor_server epoll WORKERS | threads\n");
        return 2;
    }
    struct acceptor a = {.epoll = strcmp(argv[1], "epoll") == 0, .workers = argc > 2 ? atoi(argv[2]) : 1};
    if (a.workers < 1) a.workers = 1;
    a.listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (a.listener < 0 || bind(a.listener, (struct sockaddr*)&address, sizeof address) < 0 ||
        listen(a.listener, 128) < 0 || getsockname(a.listener, (struct sockaddr*)&address, &length) < 0) {
        perror("floor_server");
        return 1;
    }
    pthread_t thread;
    if (a.epoll) {
        a.loops = calloc((size_t)a.workers, sizeof *a.loops);
        for (int i = 0; a.loops != NULL && i < a.workers; ++i) {
            a.loops[i].epfd = epoll_create1(0);
            if (a.loops[i].epfd < 0 || pthread_create(&thread, NULL, run_loop, &a.loops[i]) != 0) return 1;
        }
        if (a.loops == NULL) return 1;
    }
    if (pthread_create(&thread, NULL, run_acceptor, &a) != 0) return 1;
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);
    char ignored[256];
    while (fread(ignored, 1, sizeof ignored, stdin) > 0) {}
    return 0;
}
