#pragma once

// The async toolkit of the client, in one include:
//   Scheduler, ManualScheduler       every delay and timer (virtual time in tests)
//   spawn()                          starts a task nobody awaits; its failure is reported
//   awaitWithin()                    waits for a task at most so long
//   runInWorker(), SerialWorker      blocking calls off the UI thread
//   SharedTask<T>                    single flight: concurrent callers share one run
//   Lifetime, LifetimeToken, guard() a coroutine resumed after its owner ended leaves it be
//
// Owners and their coroutines. After a suspension an object's coroutine may only touch the
// object if it is still there. The object holds a Lifetime (ended first thing in its
// destructor, or on close); its coroutines and callbacks copy lifetime_.token() before the
// first co_await, then await through guard(token, task), which unwinds them with
// LifetimeEnded once the owner is gone (spawn() and endsQuietly() end there quietly), or
// test token.expired() right after the await. Work that must go on after its owner (a
// connect that outlives its screen) runs in a free coroutine over copies of what it needs
// and never sees the owner at all.
//
// Coroutine rules. GCC 12 (Debian 12's compiler) miscompiles some coroutine shapes, and
// QCoro 0.8 has a trap of its own. scripts/check_coroutines, run by scripts/test, finds
// the first four anywhere in QCoro code:
//  1. No lambda inside a co_await expression: GCC 12 destroys its captures twice. Use the
//     one named-task form instead: `auto saving = store->update([..] {..});` on its own
//     line, then `co_await std::move(saving);`.
//  2. No co_await inside the condition of if, while, for or switch: GCC 12 may resume into
//     a broken frame. Await into a named local on a line of its own, then test the local.
//  3. Awaiter types hold plain pointers and are trivially destructible, stated with
//     static_assert(std::is_trivially_destructible_v<Awaiter>): GCC 12 may destroy a
//     temporary awaiter twice, and QCoro may copy awaiters.
//  4. co_return never names a member: QCoro 0.8's return_value moves from any lvalue it is
//     given, which would empty the member. Return a named local copy (or a prvalue).
// And one the check cannot see: a coroutine lambda keeps its captures in the closure, not
// in its frame, so the closure must outlive the task (keep it in a variable until the task
// ends), or better, call a member or free coroutine that takes its inputs by value.

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task_utils.h"
#include "core/async/timeout.h"
#include "core/async/workers.h"
