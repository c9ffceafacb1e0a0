// Standard streams that the process was started without.
#ifndef GLITCHPOST_RUN_STANDARD_STREAMS_H_
#define GLITCHPOST_RUN_STANDARD_STREAMS_H_

// Gives each standard stream that the process was started without (a closed
// descriptor; on Windows, no standard handle) the null device, opened for
// reading only: standard input then reads as empty, and writes to standard
// output and error fail as they would have. Call before anything opens a
// file or socket, which could otherwise be given the stream's number and
// receive what is meant for the caller. Throws std::runtime_error when a
// stream cannot be given the null device.
void hold_standard_streams();

// Gives standard output a full buffer of its own, so that each line, flushed
// where it ends, goes out in one write. The C runtime leaves standard output
// unbuffered when it is a character device (NUL or a console on Windows,
// /dev/null under Wine) and then writes a line one byte at a time: one system
// call per byte, and under Wine one server round trip per byte. Call before
// anything is written to standard output.
void buffer_standard_output();

#endif  // GLITCHPOST_RUN_STANDARD_STREAMS_H_
