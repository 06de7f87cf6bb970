#pragma once

// The URB road allocates and frees buffers of up to a few hundred KiB at
// every transfer. By default glibc gives the freed top of the heap back to
// the system as soon as 128 KiB lie free, and the next transfer's buffer
// then faults every page in again: with eight 64 KiB transfers in flight
// that churn costs a third of the throughput. Called once, first thing in
// main(), by each program that carries URBs.
void tuneAllocatorForUrbs();
