/* The design's floor for make bench: the least a server of kelvorad's design must do per
 * request, written as plainly as C allows, so that the bench can tell what the design costs
 * from what kelvorad adds to it.
 *
 * Same design as kelvorad: a serve loop that polls the listener with a 500 ms time-out (so a
 * stop request is seen within half a second) and accepts one connection per wake-up, a
 * listen backlog of 5, a new detached thread for every connection with no pool and no limit,
 * the whole log cycle for every access line (directory test, listing with removal of day
 * files 7 or more days old, clock readings, open with O_APPEND, one write, close), then the
 * answer, then shutdown and close. The answer has kelvorad's shape: status line, Server,
 * Date, Content-Type application/x-javascript, Content-Length, a blank line and the body.
 *
 * What it leaves out on purpose, because the floor is what the design needs and nothing more:
 * parsing beyond finding the end of the head, a deadline for slow peers, close-on-exec (it
 * never runs a command), error pages. It answers every request with the same body and
 * serves nothing else. Linux and macOS; the bench runs it on Linux.
 *
 * Usage: floor_server PORT LOG_DIRECTORY BODY_FILE
 *   Listens on 127.0.0.1:PORT, appends one entry per request to LOG_DIRECTORY/YYYY-MM-DD.log
 *   and answers with the bytes of BODY_FILE (at most 4 KiB). Stops on SIGTERM or SIGINT. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

enum {
    LISTEN_BACKLOG = 5,
    POLL_TIMEOUT_MS = 500,
    KEEP_DAYS = 7,
    HEAD_BUFFER_SIZE = 4096,
    BODY_LIMIT = 4096,
    STACK_SIZE = 1024 * 1024, /* as kelvorad's connection threads */
};

static volatile sig_atomic_t stop_requested;
static const char* log_directory;
static char body[BODY_LIMIT];
static size_t body_length;
static pthread_mutex_t append_mutex = PTHREAD_MUTEX_INITIALIZER;

static void on_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

/* Days since 1970-01-01 of a Gregorian date. */
static long days_from_civil(long year, long month, long day) {
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long year_of_era = year - era * 400;
    const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

static struct tm local_now(void) {
    struct timespec now;
    struct tm local;
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local);
    return local;
}

/* Removes the day files of LOG_DIRECTORY dated KEEP_DAYS or more days before today. Names
 * that are not dates and failed removals are skipped on purpose. */
static void prune(void) {
    const struct tm today = local_now();
    const long threshold =
        days_from_civil(today.tm_year + 1900L, today.tm_mon + 1L, today.tm_mday) - KEEP_DAYS;
    DIR* directory = opendir(log_directory);
    if (directory == NULL) return;
    const struct dirent* entry;
    while ((entry = readdir(directory)) != NULL) {
        int year, month, day, used = 0;
        if (sscanf(entry->d_name, "%4d-%2d-%2d.log%n", &year, &month, &day, &used) != 3 ||
            used == 0 || entry->d_name[used] != '\0')
            continue;
        if (days_from_civil(year, month, day) <= threshold) {
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", log_directory, entry->d_name);
            (void)unlink(path);
        }
    }
    closedir(directory);
}

/* The log cycle of one entry. Failures are ignored: the floor measures, it does not report. */
static void log_entry(const char* message, size_t message_length) {
    struct stat info;
    if (stat(log_directory, &info) != 0 && mkdir(log_directory, 0777) != 0) return;
    prune();
    const struct tm day = local_now();
    char path[4096];
    snprintf(path, sizeof path, "%s/%04d-%02d-%02d.log", log_directory, day.tm_year + 1900,
             day.tm_mon + 1, day.tm_mday);
    const struct tm stamp = local_now();
    char entry[HEAD_BUFFER_SIZE + 128];
    const int length =
        snprintf(entry, sizeof entry,
                 "%04d-%02d-%02d %02d:%02d:%02d : \r\n[http] \"%.*s\" 200 -\r\n"
                 "------------------------------------\r\n\n",
                 stamp.tm_year + 1900, stamp.tm_mon + 1, stamp.tm_mday, stamp.tm_hour, stamp.tm_min,
                 stamp.tm_sec, (int)message_length, message);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd == -1) return;
    pthread_mutex_lock(&append_mutex);
    (void)!write(fd, entry, (size_t)length < sizeof entry ? (size_t)length : sizeof entry - 1);
    pthread_mutex_unlock(&append_mutex);
    close(fd);
}

static void send_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, length, 0);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += sent;
        length -= (size_t)sent;
    }
}

static void* serve_connection(void* argument) {
    const int fd = (int)(long)argument;
    char head[HEAD_BUFFER_SIZE];
    size_t used = 0;
    /* Receive first: the thread blocks in recv until the head has come, with no poll before. */
    while (used < sizeof head - 1) {
        const ssize_t got = recv(fd, head + used, sizeof head - 1 - used, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += (size_t)got;
        head[used] = '\0';
        if (strstr(head, "\r\n\r\n") != NULL || strstr(head, "\n\n") != NULL) break;
    }
    if (used > 0) {
        const char* line_end = memchr(head, '\r', used);
        const size_t line_length = line_end ? (size_t)(line_end - head) : used;
        log_entry(head, line_length);

        char date[64];
        struct tm utc;
        const time_t now = time(NULL);
        gmtime_r(&now, &utc);
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        char answer[BODY_LIMIT + 512];
        const int header_length =
            snprintf(answer, sizeof answer,
                     "HTTP/1.0 200 OK\r\nServer: KelvoraHTTP/1.0\r\nDate: %s\r\n"
                     "Content-Type: application/x-javascript\r\nContent-Length: %zu\r\n\r\n",
                     date, body_length);
        memcpy(answer + header_length, body, body_length);
        send_all(fd, answer, (size_t)header_length + body_length);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT LOG_DIRECTORY BODY_FILE\n", argv[0]);
        return 2;
    }
    log_directory = argv[2];
    const int body_fd = open(argv[3], O_RDONLY);
    if (body_fd == -1) fail(argv[3]);
    const ssize_t read_length = read(body_fd, body, sizeof body);
    if (read_length < 0) fail(argv[3]);
    body_length = (size_t)read_length;
    close(body_fd);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1) fail("socket");
    const int on = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) fail("setsockopt");
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (const struct sockaddr*)&address, sizeof address) == -1) fail("bind");
    if (listen(listener, LISTEN_BACKLOG) == -1) fail("listen");
    /* Non-blocking, so that a peer gone between poll and accept cannot hold up the loop.
     * Accepted sockets do not inherit the flag on Linux, so this costs nothing per request. */
    const int flags = fcntl(listener, F_GETFL);
    if (flags == -1 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) == -1) fail("fcntl");

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);

    while (!stop_requested) {
        struct pollfd waiting = {listener, POLLIN, 0};
        const int ready = poll(&waiting, 1, POLL_TIMEOUT_MS);
        if (stop_requested) break;
        if (ready <= 0) continue;
        const int connection = accept(listener, NULL, NULL);
        if (connection == -1) continue;
        pthread_t thread;
        if (pthread_create(&thread, &attributes, serve_connection, (void*)(long)connection) != 0)
            close(connection);
    }
    close(listener);
    return 0;
}
