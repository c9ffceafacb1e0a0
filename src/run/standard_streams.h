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

#endif  // GLITCHPOST_RUN_STANDARD_STREAMS_H_
