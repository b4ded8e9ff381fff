/* A client of vesk's frames in C: CONNS threads, each with its own
 * connection, each sending one pre-encoded request, reading its whole reply
 * and sending the next.  With no interpreter on the clients' side, the
 * server is what is measured: bench/load_server.py runs it for its "cN"
 * client modes.
 *
 *   floor_client PORT CONNS HEXFRAME
 *
 * It connects every connection, prints "ready", and then answers each line
 * of its standard input with the calls made so far and its own CPU seconds;
 * it ends at the end of its input.  A server that closes a connection ends
 * that connection's thread.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kCap = 1 << 16 };

static unsigned char frame[kCap];
static size_t frame_size;
static atomic_long calls;
static atomic_int running = 1;

static void* run(void* arg)
{
    const int fd = (int)(long)arg;
    unsigned char buf[kCap];
    while (atomic_load_explicit(&running, memory_order_relaxed)) {
        for (size_t sent = 0; sent < frame_size;) {
            const ssize_t n = send(fd, frame + sent, frame_size - sent, MSG_NOSIGNAL);
            if (n <= 0) return NULL;
            sent += (size_t)n;
        }
        size_t held = 0, want = 4;
        while (held < want) {
            const ssize_t n = recv(fd, buf + held, kCap - held, 0);
            if (n <= 0) return NULL;
            held += (size_t)n;
            if (held >= 4) want = 4 + ((size_t)buf[0] << 24 | (size_t)buf[1] << 16 | (size_t)buf[2] << 8 | buf[3]);
            if (want > kCap) return NULL;
        }
        atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    }
    return NULL;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floor_client PORT CONNS HEXFRAME\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int conns = atoi(argv[2]);
    const size_t hex = strlen(argv[3]);
    if (conns < 1 || hex % 2 != 0 || hex / 2 > kCap) {
        fprintf(stderr, "floor_client: bad arguments\n");
        return 2;
    }
    for (size_t i = 0; i < hex / 2; ++i) {
        const int high = hex_value(argv[3][2 * i]), low = hex_value(argv[3][2 * i + 1]);
        if (high < 0 || low < 0) {
            fprintf(stderr, "floor_client: the frame is not hex\n");
            return 2;
        }
        frame[i] = (unsigned char)(high << 4 | low);
    }
    frame_size = hex / 2;

    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pthread_t* threads = calloc((size_t)conns, sizeof *threads);
    int* fds = calloc((size_t)conns, sizeof *fds);
    if (threads == NULL || fds == NULL) return 1;
    for (int i = 0; i < conns; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fds[i] < 0 || connect(fds[i], (struct sockaddr*)&address, sizeof address) < 0) {
            perror("floor_client: connect");
            return 1;
        }
    }
    for (int i = 0; i < conns; ++i) {
        if (pthread_create(&threads[i], NULL, run, (void*)(long)fds[i]) != 0) {
            perror("floor_client: pthread_create");
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6
                         + (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
        printf("%ld %.6f\n", atomic_load(&calls), cpu);
        fflush(stdout);
    }
    atomic_store(&running, 0);
    for (int i = 0; i < conns; ++i) shutdown(fds[i], SHUT_RDWR);
    for (int i = 0; i < conns; ++i) pthread_join(threads[i], NULL);
    for (int i = 0; i < conns; ++i) close(fds[i]);
    free(threads);
    free(fds);
    return 0;
}
