// A worker's event loop over the connections it owns (Linux, epoll); the
// Loop type that other threads reach it through is loop_type.cpp.
//
// A loop owns every descriptor given to it, their buffers, deadlines and
// their share of the server's byte budgets; nothing outside it reads or
// closes them.  Other threads reach a loop only through adopt(), evict(),
// stop() and abort(), and through the jobs finished off the loop (calls.cpp),
// which queue work under `lock` and wake the loop, and through counts kept
// in atomics.  One thread at a time drives it (loop.hpp).
//
// A turn: the jobs finished elsewhere are answered, the whole requests that
// arrived are taken and run (calls.cpp), then, without the interpreter, the
// answers are written, the loop waits for its descriptors and its earliest
// deadline, reads what came and enforces the deadlines.  A connection whose
// requests came together has its answers gathered and written with one send.
//
// Flow control, as a transport with water marks: while a connection's
// unsent answers (those replaced by "server busy" counted at their own size)
// pass kHighWater, or its calls in flight reach max_connection_calls, its
// further requests wait unread; any connection may hold kAllowance bytes
// of requests and of answers, past which the server-wide budgets decide
// ("server busy" once spent).  A reader must take min_send_rate bytes a
// second, measured over send_timeout, while answers wait for it, or it is
// closed.
//
// Deadlines: each connection is on at most one of three lists, one per
// fixed duration (a frame arriving, a reader taking its share, a closing
// connection's linger), so each list is in deadline order; the coroutines'
// deadlines are in a heap (calls.cpp).  The wait is the earliest of them.
//
// Closing with a fault: the fault is queued, our side shut once it is out,
// and what the peer still sends read and dropped for kLinger, so that our
// close is not a reset that loses the fault.
#include "loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::link {

namespace {

constexpr std::size_t kRead = 64 * 1024;       // one read
constexpr double kLinger = 1.0;                // for a closing connection to take its last fault
constexpr int kDrainTickMs = 20;               // a stopping loop looks at what is left this often
constexpr int kStarvedTickMs = 10;             // ... and one with starved connections at the budget
constexpr int kEvents = 256;                   // events per wake-up
constexpr double kQuiet = 0.1;                 // a draining connection this long without traffic is idle
constexpr double kMoveGrace = 1.0;             // a client asked to move and silent this long since is closed

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// ---------------------------------------------------------------- the idle list

}  // namespace

void unlink_conn(LoopObject* loop, Conn* c)
{
    (c->prev ? c->prev->next : loop->oldest) = c->next;
    (c->next ? c->next->prev : loop->newest) = c->prev;
    c->prev = c->next = nullptr;
}

namespace {

void append_conn(LoopObject* loop, Conn* c)
{
    c->prev = loop->newest;
    c->next = nullptr;
    (loop->newest ? loop->newest->next : loop->oldest) = c;
    loop->newest = c;
}

// Traffic on `c`: it becomes the newest.
void touch(LoopObject* loop, Conn* c)
{
    // Only the driver writes `last` and the links: what it reads without
    // the lock is its own.  A request and its answer in one batch touch once.
    if (c->last == loop->now && loop->newest == c) return;
    Locked hold(loop->lock);  // idle_since() reads `last` from other threads
    c->last = loop->now;
    if (loop->newest != c) {
        unlink_conn(loop, c);
        append_conn(loop, c);
    }
}

// ---------------------------------------------------------------- deadlines

void unlink_timer(LoopObject* loop, Conn* c)
{
    if (c->timer == kNoTimer) return;
    TimerList& list = loop->timers[c->timer];
    (c->tprev ? c->tprev->tnext : list.head) = c->tnext;
    (c->tnext ? c->tnext->tprev : list.tail) = c->tprev;
    c->tprev = c->tnext = nullptr;
    c->timer = kNoTimer;
    c->deadline = 0;
}

// Puts `c` on the list its state asks for, at the end: every entry of a list
// waits the same duration from when it joined, so the end is the latest.
void schedule(LoopObject* loop, Conn* c)
{
    int timer = kNoTimer;
    double deadline = 0;
    if (c->closing) {
        timer = kTimerLinger;
        deadline = c->linger_by;
    }
    else if (c->out.size()) {
        timer = kTimerSend;
        deadline = c->window + limits(loop).send_timeout;
    }
    else if (c->started) {
        timer = kTimerFrame;
        deadline = c->started + limits(loop).frame_timeout;
    }
    if (timer == c->timer && deadline == c->deadline) return;
    unlink_timer(loop, c);
    if (timer == kNoTimer) return;
    TimerList& list = loop->timers[timer];
    c->timer = timer;
    c->deadline = deadline;
    c->tprev = list.tail;
    c->tnext = nullptr;
    (list.tail ? list.tail->tnext : list.head) = c;
    list.tail = c;
}

// ---------------------------------------------------------------- connections

void set_mask(LoopObject* loop, Conn* c, std::uint32_t mask)
{
    if (mask == c->mask) return;
    c->mask = mask;
    epoll_event event{};
    event.events = mask;
    event.data.ptr = c;
    ::epoll_ctl(loop->epfd, EPOLL_CTL_MOD, c->fd, &event);
}

void release_input(LoopObject* loop, Conn* c)
{
    Budget::give(budget(loop).buffered, c->in_counted + c->in_reserve);
    c->in_counted = c->in_reserve = 0;
    c->in.release();
    c->started = 0;
}

void close_conn(LoopObject* loop, Conn* c)
{
    if (c->dead) return;
    c->dead = true;
    {
        Locked hold(loop->lock);
        unlink_conn(loop, c);
    }
    ::epoll_ctl(loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    release_input(loop, c);
    Budget::give(budget(loop).unsent, c->out_counted);
    c->out_counted = 0;
    c->out.release();
    unlink_timer(loop, c);
    loop->held.fetch_sub(1);
    // Its jobs in flight are dropped where the interpreter can be used (the
    // ready list is walked with it); the record goes once none refers to it.
    if (c->inflight) mark_ready(loop, c);
    else maybe_bury(loop, c);
}

}  // namespace

// ---------------------------------------------------------------- spares

namespace {

constexpr double kSpareFor = 1.0;  // seconds a spare is kept unused

std::atomic<std::size_t>& counter_of(LoopObject* loop, const Spare& spare)
{
    return &spare == loop->spare_in ? budget(loop).buffered : budget(loop).unsent;
}

std::size_t limit_of(LoopObject* loop, const Spare& spare)
{
    return &spare == loop->spare_in ? limits(loop).max_buffered : limits(loop).max_unsent;
}

}  // namespace

void drop_spare(LoopObject* loop, Spare& spare)
{
    if (spare.counted != 0) Budget::give(counter_of(loop, spare), spare.counted);
    spare.counted = 0;
    spare.until = 0;
    spare.buffer.release();
}

void keep_spare(LoopObject* loop, Spare& spare, Buffer& used, double until)
{
    drop_spare(loop, spare);
    const std::size_t size = used.capacity();
    used.clear();
    const bool due = until != 0 && until <= loop->now;
    if (due || !Budget::take(counter_of(loop, spare), size, limit_of(loop, spare) / 4)) {
        used.release();
        return;
    }
    spare.buffer.swap(used);  // `used` is left with nothing
    spare.counted = size;
    spare.until = until != 0 ? until : loop->now + kSpareFor;
}

namespace {

// Lets go of the spares unused for kSpareFor; when the next is due (0: none).
double expire_spares(LoopObject* loop)
{
    double next = 0;
    for (Spare* spare : {loop->spare_in, loop->spare_out}) {
        if (spare->counted == 0) continue;
        if (loop->now >= spare->until) drop_spare(loop, *spare);
        else if (next == 0 || spare->until < next) next = spare->until;
    }
    return next;
}

// Queues `n` bytes on `c`'s output (already in the unsent budget when
// `counted`); false when the connection was lost (no memory).  A large
// answer that is all of `whole` is taken as it is when nothing waits before
// it: its memory becomes the output's, with no copy.
bool put_out(LoopObject* loop, Conn* c, const char* data, std::size_t n, bool counted = false,
             Buffer* whole = nullptr)
{
    if (!counted) budget(loop).unsent.fetch_add(n, std::memory_order_relaxed);
    c->out_counted += n;
    if (whole != nullptr && n > kAllowance && c->out.size() == 0 && whole->data() == data && whole->size() == n) {
        c->out.swap(*whole);
        mark_dirty(loop, c);
        return true;
    }
    if (!c->out.make_room(n, SIZE_MAX)) {
        close_conn(loop, c);
        return false;
    }
    std::memcpy(c->out.tail(), data, n);
    c->out.commit(n);
    mark_dirty(loop, c);
    return true;
}

void flush(LoopObject* loop, Conn* c);
bool drained(const LoopObject* loop, const Conn* c, bool answered);

void end_of_input(LoopObject* loop, Conn* c)
{
    if (c->closing || (!c->out.size() && !c->in.has_frame() && !c->inflight)) {
        close_conn(loop, c);
        return;
    }
    // A client may send its last requests and shut its side: answer them.
    c->eof = true;
    if (!c->in.has_frame()) release_input(loop, c);
    set_mask(loop, c, c->out.size() ? std::uint32_t{EPOLLOUT} : 0u);
    schedule(loop, c);
}

// Reads what has arrived into `c`'s input; false when nothing came.
bool receive(LoopObject* loop, Conn* c)
{
    if (c->closing || c->eof) {
        char drop[4096];
        const ssize_t n = nonblocking([&] { return ::recv(c->fd, drop, sizeof drop, MSG_DONTWAIT); });
        if (n == 0 || (n < 0 && !would_block(static_cast<int>(-n)))) {
            if (c->closing || (!c->out.size() && !c->inflight)) close_conn(loop, c);
            else set_mask(loop, c, c->out.size() ? std::uint32_t{EPOLLOUT} : 0u);
            return false;
        }
        return n > 0;
    }
    const std::size_t limit = kHeader + limits(loop).max_frame;
    bool room;
    std::size_t most = SIZE_MAX;  // what this read may take
    // A large request not yet whole: into memory of its own size, and no
    // further (what follows waits until it is taken).  One that is whole
    // leaves no room there.
    if (c->in.has_header() && !c->in.has_frame() && c->in.announced() <= limits(loop).max_frame &&
        kHeader + c->in.announced() > kRead) {
        const std::size_t need = kHeader + c->in.announced();
        Spare& spare = *loop->spare_in;
        if (c->in.capacity() < need && spare.counted != 0 && spare.buffer.capacity() >= need &&
            spare.buffer.capacity() - need <= need / 4) {
            // Into the spare, with what has come of the frame so far; its
            // memory stays counted while the connection holds it.
            spare.buffer.clear();
            spare.buffer.put(c->in.data(), c->in.size());
            c->in.swap(spare.buffer);
            c->in_reserve += std::exchange(spare.counted, 0);
            spare.until = 0;
            spare.buffer.release();
        }
        room = c->in.fit(need);
        most = need - c->in.size();
    }
    else
        room = c->in.make_room(kRead / 4, limit);
    if (!room) {
        note_refusal(loop, c, kBusyBuffered);
        refuse(loop, c, kBusy);
        return false;
    }
    const std::size_t wanted = std::min(c->in.room(), most);
    const ssize_t n = nonblocking([&] { return ::recv(c->fd, c->in.tail(), wanted, MSG_DONTWAIT); });
    if (n == 0) {
        end_of_input(loop, c);
        return false;
    }
    if (n < 0) {
        if (!would_block(static_cast<int>(-n))) close_conn(loop, c);
        return false;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (c->in.size() + got > kAllowance) {
        if (!Budget::take(budget(loop).buffered, got, limits(loop).max_buffered)) {
            note_refusal(loop, c, kBusyBuffered);
            refuse(loop, c, kBusy);
            return false;
        }
    }
    else {
        budget(loop).buffered.fetch_add(got, std::memory_order_relaxed);
    }
    c->in_counted += got;
    loop->stats->bytes_in.add(got);
    c->in.commit(got);
    c->heard = true;
    touch(loop, c);
    return true;
}

// Writes what `c` has unsent, then decides what to wait for.
void flush(LoopObject* loop, Conn* c)
{
    if (c->dead) return;
    bool wrote = false;
    if (c->out.size()) {
        const ssize_t n =
            nonblocking([&] { return ::send(c->fd, c->out.data(), c->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (n < 0 && !would_block(static_cast<int>(-n))) {
            close_conn(loop, c);
            return;
        }
        if (n > 0) {
            const std::size_t sent = static_cast<std::size_t>(n);
            loop->stats->bytes_out.add(sent);
            c->out.consume(sent, SIZE_MAX);
            const std::size_t given = sent < c->out_counted ? sent : c->out_counted;
            Budget::give(budget(loop).unsent, given);
            c->out_counted -= given;
            if (c->out.size() == 0 && c->out.capacity() > kAllowance) keep_spare(loop, *loop->spare_out, c->out);
            c->taken += sent;
            touch(loop, c);
            wrote = true;
        }
    }
    const bool stopping = loop->stopping.load(std::memory_order_relaxed);
    std::uint32_t mask;
    if (c->out.size()) {
        // The reader's rate is measured from when the socket first held
        // answers back: what the kernel's buffers took at once is no reading.
        if (!c->window) {
            c->window = loop->now;
            c->taken = 0;
        }
        // A closing connection keeps taking what the peer sends, to drop it;
        // one whose requests wait reads no more of them.
        const bool reading = c->closing || !(c->eof || c->in.has_frame());
        mask = reading ? EPOLLIN | EPOLLOUT : EPOLLOUT;
    }
    else {
        c->window = 0;
        if (c->swapped && !c->starved) {
            // Its answers were refused for the budget: its requests wait
            // until the budget has room again, however fast it reads the faults.
            c->starved = true;
            c->snext = loop->starved;
            loop->starved = c;
        }
        if (c->closing) {
            if (!c->shut) {
                // The fault is out: shut our side and read what the client still sends for a moment.
                c->shut = true;
                ::shutdown(c->fd, SHUT_WR);
                c->linger_by = loop->now + kLinger;
            }
            mask = EPOLLIN;
        }
        else if (c->in.has_frame()) {
            // Requests wait for the answers just written, and are taken on
            // the next turn, or for calls in flight, and are taken when one
            // ends, or for the budget.
            mask = 0;
            if (!calls_full(loop, c) && !c->starved) mark_ready(loop, c);
        }
        else if (c->eof || (stopping && drained(loop, c, wrote))) {
            if (!c->inflight) {
                close_conn(loop, c);
                return;
            }
            mask = 0;
        }
        else {
            mask = EPOLLIN;
        }
    }
    set_mask(loop, c, mask);
    schedule(loop, c);
}

void on_event(LoopObject* loop, Conn* c, std::uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) {
        close_conn(loop, c);
        return;
    }
    if (events & EPOLLIN) {
        if (receive(loop, c) && !c->closing && !c->dead) {
            // Part of a request: it has frame_timeout to arrive whole.
            if (c->in.has_header()) mark_ready(loop, c);
            if (c->in.size() && !c->in.has_frame()) {
                if (!c->started) c->started = loop->now;
            }
            else {
                c->started = 0;
            }
            schedule(loop, c);
        }
    }
    if (!c->dead && events & EPOLLOUT) flush(loop, c);
}

// ---------------------------------------------------------------- what other threads queue

void adopt(LoopObject* loop, int fd, double since, bool refused)
{
    // One that comes while the loop drains is served as the others: its
    // client has sent its first request already, or is about to.
    Conn* c = new (std::nothrow) Conn(fd, since);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = c;
    if (c == nullptr || ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &event) < 0) {
        delete c;
        ::close(fd);
        loop->held.fetch_sub(1);
        return;
    }
    c->born = since;
    name_peer(fd, c->peer);
    {
        Locked hold(loop->lock);
        append_conn(loop, c);
    }
    if (refused) {
        note_refusal(loop, c, kBusyConnections);
        refuse(loop, c, kBusy);
    }
}

// Closes the connection longest without traffic, to make room.  What has
// already arrived decides: a request it can take now means it is not idle
// after all (the next oldest goes instead); part of one, or one held back
// for its client to read, is refused.  One with calls in flight is not idle
// either.
bool takes_now(const LoopObject* loop, const Conn* c)
{
    return c->in.has_frame() && c->out.size() + c->swapped <= kHighWater && !calls_full(loop, c) && !c->starved;
}

void evict_one(LoopObject* loop)
{
    for (int tries = 0; tries < 4; ++tries) {
        // Not one with calls in flight, nor a request it is about to take;
        // one whose requests wait for its client to read is fair game.
        Conn* c = loop->oldest;
        while (c != nullptr && (c->closing || c->inflight || takes_now(loop, c))) c = c->next;
        if (c == nullptr) return;
        receive(loop, c);
        if (c->dead || c->closing) return;  // gone, or refused with a fault on its way
        if (takes_now(loop, c)) {
            mark_ready(loop, c);             // a request just came: the next oldest goes instead
            continue;
        }
        if (c->in.size()) {
            note_refusal(loop, c, kBusyConnections, nullptr, nullptr, "closed to make room");
            refuse(loop, c, kBusy);
            return;
        }
        close_conn(loop, c);
        return;
    }
}

void take_queued(LoopObject* loop)
{
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(loop->wakefd, &count, sizeof count);
    std::vector<std::pair<int, double>> inbox;
    std::vector<int> refused;
    int evictions;
    std::uint64_t asked;
    {
        // Read before the queues are taken: all it counts is in them by then.
        std::lock_guard<std::mutex> counted(loop->settle->mutex);
        asked = loop->settle->asked;
    }
    {
        Locked hold(loop->lock);
        inbox.swap(*loop->inbox);
        refused.swap(*loop->refused);
        evictions = std::exchange(loop->evictions, 0);
    }
    // New connections before evictions: the room made is for them.
    for (auto [fd, since] : inbox) adopt(loop, fd, since, false);
    for (int fd : refused) adopt(loop, fd, loop->now, true);
    for (int i = 0; i < evictions; ++i) evict_one(loop);
    {
        std::lock_guard<std::mutex> counted(loop->settle->mutex);
        loop->settle->settled = asked;
    }
    loop->settle->taken_up.notify_all();
}

void expire_conns(LoopObject* loop)
{
    const Limits& l = limits(loop);
    for (int timer = 0; timer < kTimers; ++timer) {
        while (Conn* c = loop->timers[timer].head) {
            if (c->deadline > loop->now) break;
            unlink_timer(loop, c);
            if (timer == kTimerLinger) {
                close_conn(loop, c);  // the fault was given, or the client does not read it
            }
            else if (timer == kTimerSend) {
                // A reader that takes less than the least rate is closed.
                if (static_cast<double>(c->taken) < l.min_send_rate * l.send_timeout) {
                    note_refusal(loop, c, kSlowReader);
                    close_conn(loop, c);
                }
                else {
                    c->window = loop->now;
                    c->taken = 0;
                    schedule(loop, c);
                }
            }
            else {
                char text[80];
                std::snprintf(text, sizeof text, "TimeoutError: request not complete after %g s", l.frame_timeout);
                note_refusal(loop, c, kFrameError, nullptr, nullptr, text);
                refuse(loop, c, text);
            }
        }
    }
}

// The earliest deadline of the connections (0 for none).
double next_deadline(const LoopObject* loop)
{
    double next = 0;
    for (const TimerList& list : loop->timers)
        if (list.head != nullptr && (next == 0 || list.head->deadline < next)) next = list.head->deadline;
    return next;
}

}  // namespace

void free_graveyard(LoopObject* loop)
{
    while (Conn* c = loop->graveyard) {
        loop->graveyard = c->next;
        delete c;
    }
}

namespace {

// Takes the whole requests of each ready connection in turn; a connection
// stays at the front while its call is handed off, for the next driver.
Drove take_ready(LoopObject* loop)
{
    while (Conn* c = loop->ready_head) {
        if (!c->dead && take_requests(loop, c) == Drove::Handed) return Drove::Handed;
        loop->ready_head = c->rnext;
        if (loop->ready_head == nullptr) loop->ready_tail = nullptr;
        c->rnext = nullptr;
        c->ready = false;
        if (c->dead) {
            drop_jobs(loop, c);
            maybe_bury(loop, c);
            continue;
        }
        if (c->in.size() && !c->in.has_frame()) {
            if (!c->started) c->started = loop->now;
        }
        else {
            c->started = 0;
        }
        mark_dirty(loop, c);
    }
    return Drove::Ended;
}

// The starved connections go on once the answer budget has room for a
// connection's worth again (or holds nothing, when it is smaller than that).
void feed_starved(LoopObject* loop)
{
    const std::size_t unsent = budget(loop).unsent.load(std::memory_order_relaxed);
    if (unsent != 0 && unsent + kHighWater > limits(loop).max_unsent) return;
    while (Conn* c = loop->starved) {
        loop->starved = c->snext;
        c->snext = nullptr;
        c->starved = false;
        c->swapped = 0;
        if (c->dead) {
            maybe_bury(loop, c);
            continue;
        }
        mark_ready(loop, c);
    }
}

void flush_dirty(LoopObject* loop)
{
    while (Conn* c = loop->dirty) {
        loop->dirty = c->dnext;
        c->dnext = nullptr;
        c->dirty = false;
        flush(loop, c);
    }
}

// ---------------------------------------------------------------- moving on
//
// A connection is closed by a drain only between calls, when nothing of it
// is read and unanswered: its client, finding it closed with no request of
// its own waiting, knows that nothing was sent, and sends on a new one.  A
// client that said in its hello that it understands a go-away is asked to
// move instead: it sends nothing new and half-closes once its calls are
// answered, and every request that crossed the go-away is answered before
// the connection closes.  A client that said nothing of it can only be
// closed under it, between calls: right after an answer, when the next
// request of a client that waits for each answer has not left yet (its
// next call finds the close and sends on a new connection), or once it has
// been quiet a while.  A connection that has sent nothing is on its way to
// its first request, and is waited for.

// ["goaway", null, {}], framed.
constexpr char kGoaway[] = "\x00\x00\x00\x12[\"goaway\",null,{}]";

// Asks `c`'s client to move on, once, when it understands that.
void go_away(LoopObject* loop, Conn* c)
{
    if (!c->goaway || c->moving || c->closing || c->dead) return;
    c->moving = true;
    c->asked = loop->now;
    put_out(loop, c, kGoaway, sizeof kGoaway - 1);
}

// Whether a draining loop may close `c` now, its answers all sent
// (`answered`: the last of them just now).
bool drained(const LoopObject* loop, const Conn* c, bool answered)
{
    if (c->inflight || c->in.size() || c->closing) return false;
    // Asked to move: it says when it has, or has been silent since it was
    // asked (a client that reads only when it calls finds the go-away then).
    if (c->goaway) return c->eof || (c->last <= c->asked && loop->now - c->asked >= kMoveGrace);
    // Any other right after an answer, or once it is quiet: not while a
    // client busy with calls is sending its next one.
    return c->heard && (answered || loop->now - c->last >= kQuiet);
}

// A draining turn: each client that can move is asked to, each connection
// between calls closed.  True when the drain is over: no connection left,
// or the time given has run out.
bool drain_turn(LoopObject* loop)
{
    bool asked = false;
    for (Conn* c = loop->oldest; c != nullptr;) {
        Conn* next = c->next;
        if (c->goaway && !c->moving) {
            go_away(loop, c);
            asked = true;
        }
        else if (!c->out.size() && drained(loop, c, false)) {
            close_conn(loop, c);
        }
        c = next;
    }
    if (asked) flush_dirty(loop);
    return loop->oldest == nullptr || monotonic() >= loop->drain_until.load();
}

// Asks the clients that can move and are past the loop's max_age to move,
// so that long-lived connections spread again over the servers behind a
// balancer; the others are never aged.
void age_conns(LoopObject* loop)
{
    const double age = loop->max_age;
    bool asked = false;
    for (Conn* c = loop->oldest; c != nullptr; c = c->next) {
        if (c->goaway && !c->moving && loop->now - c->born >= age) {
            go_away(loop, c);
            asked = true;
        }
    }
    if (asked) flush_dirty(loop);
    loop->aged_at = loop->now + std::clamp(age / 10, 0.005, 1.0);
}

// The epoll wait `timeout` (ms, -1 for none), shortened to the next look at the ages.
int until_aged(const LoopObject* loop, int timeout)
{
    const int ms = static_cast<int>(std::ceil(std::max(0.0, loop->aged_at - monotonic()) * 1000));
    return timeout < 0 || ms < timeout ? ms : timeout;
}

// The loop is over: every connection closed, the jobs still running left to
// end into nothing, what other threads queued closed.
void close_all(LoopObject* loop)
{
    take_finished(loop);
    drop_spare(loop, *loop->spare_in);
    drop_spare(loop, *loop->spare_out);
    while (loop->oldest != nullptr) close_conn(loop, loop->oldest);
    // The jobs of connections closed now or before are dropped; records
    // that running jobs still name stay until the loop is freed.
    while (Conn* c = loop->starved) {
        loop->starved = c->snext;
        c->starved = false;
        maybe_bury(loop, c);
    }
    while (Conn* c = loop->ready_head) {
        loop->ready_head = c->rnext;
        c->rnext = nullptr;
        c->ready = false;
        drop_jobs(loop, c);
        maybe_bury(loop, c);  // those with jobs still running stay orphans until the loop is freed
    }
    loop->ready_tail = nullptr;
    loop->dirty = nullptr;
    std::vector<std::pair<int, double>> inbox;
    std::vector<int> refused;
    Job* finished;
    {
        Locked hold(loop->lock);
        inbox.swap(*loop->inbox);
        refused.swap(*loop->refused);
        finished = std::exchange(loop->finished, nullptr);
        loop->ended = true;
    }
    {
        std::lock_guard<std::mutex> counted(loop->settle->mutex);
        loop->settle->settled = loop->settle->asked;
    }
    loop->settle->taken_up.notify_all();
    while (finished != nullptr) {  // posted since the last turn: their connections are closed
        Job* next = finished->link;
        discard_job(loop, finished);
        finished = next;
    }
    for (auto [fd, since] : inbox) {
        ::close(fd);
        loop->held.fetch_sub(1);
    }
    for (int fd : refused) {
        ::close(fd);
        loop->held.fetch_sub(1);
    }
    free_graveyard(loop);
    loop->deadlines->clear();
    forget_jobs(loop);
    loop->answerer->forget();
}

}  // namespace

double monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void wake(LoopObject* loop)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(loop->wakefd, &one, sizeof one);  // full: a wake-up is pending anyway
}

void mark_ready(LoopObject* loop, Conn* c)
{
    if (c->ready) return;
    c->ready = true;
    c->rnext = nullptr;
    (loop->ready_tail ? loop->ready_tail->rnext : loop->ready_head) = c;
    loop->ready_tail = c;
}

void mark_dirty(LoopObject* loop, Conn* c)
{
    if (c->dirty || c->dead) return;
    c->dirty = true;
    c->dnext = loop->dirty;
    loop->dirty = c;
}

void maybe_bury(LoopObject* loop, Conn* c)
{
    if (!c->dead || c->buried || c->ready || c->starved) return;
    if (c->inflight) {
        if (!c->orphaned) {
            c->orphaned = true;
            c->prev = nullptr;
            c->next = loop->orphans;
            if (loop->orphans != nullptr) loop->orphans->prev = c;
            loop->orphans = c;
        }
        return;
    }
    if (c->orphaned) {
        (c->prev ? c->prev->next : loop->orphans) = c->next;
        if (c->next != nullptr) c->next->prev = c->prev;
        c->orphaned = false;
    }
    c->buried = true;
    c->next = loop->graveyard;
    loop->graveyard = c;
}

void refuse(LoopObject* loop, Conn* c, const char* text)
{
    release_input(loop, c);
    c->closing = true;
    c->linger_by = loop->now + kLinger;  // also for a client that never reads the fault
    Buffer fault;
    if (!plain_fault(loop->hub, text, fault)) {
        close_conn(loop, c);
        return;
    }
    if (!put_out(loop, c, fault.data(), fault.size())) return;
    schedule(loop, c);
}

void queue_answer(LoopObject* loop, Conn* c, const char* data, std::size_t size, PyObject* msgid,
                  std::size_t counted, Buffer* whole)
{
    if (c->dead) {
        Budget::give(budget(loop).unsent, counted);
        return;
    }
    if (counted != 0) {
        // Built within what the budget granted it (its first bytes being
        // anyone's allowance): it goes out as it is.
        budget(loop).unsent.fetch_add(size - counted, std::memory_order_relaxed);
        put_out(loop, c, data, size, true, whole);
        return;
    }
    // Past the connection's allowance the server-wide budget must take it.
    if (c->out.size() + size <= kAllowance) {
        put_out(loop, c, data, size);
        return;
    }
    if (Budget::take(budget(loop).unsent, size, limits(loop).max_unsent)) {
        put_out(loop, c, data, size, true, whole);
        return;
    }
    // Flow control counts what the answer would have been, so that a
    // client whose answers are refused is not read on meanwhile.
    c->swapped += size;
    note_refusal(loop, c, kBusyUnsent, msgid);
    Buffer busy;
    if (fault_frame(*loop->hub->state, msgid, kBusy, limits(loop).max_frame, busy) < 0) {
        PyErr_Clear();
        close_conn(loop, c);
        return;
    }
    put_out(loop, c, busy.data(), busy.size());
}

Drove drive(LoopObject* loop)
{
    if ((loop->call.load(std::memory_order_acquire) & kStateBits) == kHanded) take_over(loop);
    epoll_event events[kEvents];
    bool failed = false;
    while (true) {
        loop->now = monotonic();
        take_finished(loop);
        if (loop->starved != nullptr) feed_starved(loop);
        if (take_ready(loop) == Drove::Handed) return Drove::Handed;
        const double next_job = expire_jobs(loop);

        // The rest without the interpreter: no reference is held here, and
        // the interpreter's other threads go on meanwhile.
        PyThreadState* thread = PyEval_SaveThread();
        flush_dirty(loop);
        free_graveyard(loop);
        const bool stopping = loop->stopping.load();
        bool over = false;
        if (stopping) over = drain_turn(loop);
        else if (loop->max_age != 0 && loop->now >= loop->aged_at) age_conns(loop);
        int n = 0;
        int error = 0;
        if (!over) {
            double next = next_deadline(loop);
            if (next_job != 0 && (next == 0 || next_job < next)) next = next_job;
            const double next_spare = expire_spares(loop);
            if (next_spare != 0 && (next == 0 || next_spare < next)) next = next_spare;
            int timeout = -1;
            if (loop->ready_head != nullptr) timeout = 0;
            else if (loop->starved != nullptr) timeout = kStarvedTickMs;
            else if (next != 0) timeout = static_cast<int>(std::ceil(std::max(0.0, next - monotonic()) * 1000));
            if (stopping && (timeout < 0 || timeout > kDrainTickMs)) timeout = kDrainTickMs;
            if (!stopping && loop->max_age != 0) timeout = until_aged(loop, timeout);
            n = ::epoll_wait(loop->epfd, events, kEvents, timeout);
            error = errno;
            loop->now = monotonic();
            for (int i = 0; i < n; ++i) {
                Conn* c = static_cast<Conn*>(events[i].data.ptr);
                if (c == nullptr) take_queued(loop);
                else if (!c->dead) on_event(loop, c, events[i].events);
            }
            expire_conns(loop);
        }
        PyEval_RestoreThread(thread);
        if (over) break;
        if (n < 0 && error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            failed = true;
            break;
        }
        if (n < 0 && PyErr_CheckSignals() < 0) {
            failed = true;
            break;
        }
    }
    close_all(loop);
    loop->running.store(false);
    if (failed) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(loop));
    }
    return Drove::Ended;
}

}  // namespace vesk::link
