// The client-side throttle: after the service answers 429, no report is sent
// for 1800 seconds. Its whole state is the last-write time of an empty lock
// file in the product's private temporary directory.
#ifndef GLITCHPOST_SUBMIT_THROTTLE_H_
#define GLITCHPOST_SUBMIT_THROTTLE_H_

#include <cstdint>

struct ErrorReport;

// True while `now` is at most 1800 seconds after `last_write`, bound included;
// a last write in the future blocks too.
bool throttle_window_blocks(std::int64_t now, std::int64_t last_write);

// Whether sending is blocked. Any failure to read the lock's time (no file,
// no directory, no access, a path that names no file) means not blocked;
// never prints or throws.
bool is_throttled(const ErrorReport& report);

// Makes the lock file empty with the last-write time now, without writing
// through whatever stands at the lock path and removing no name it did not
// make (the README's bullets on the renewal say why and how). Does nothing
// when temp_dir does not exist or names no file; throws on any other
// failure, with a text that names the path and the system's reason.
//
// The renewal runs as a table of steps (kSteps in throttle.cpp). Each step
// takes one action and names the next. "Wait" is one of growing, jittered
// waits that end 5 s after the renewal began (the bound); a wait due past the
// bound fails the renewal instead, with the last reason. "Fresh" is the empty
// file this run made under a new name of its own beside the lock path.
//
//   step                    outcome                               next
//   ----------------------  ------------------------------------  ---------------------------
//   make fresh              made                                  rename fresh
//                           no new name can be made               renew without name
//   renew without name      the lock, a plain file of one name,   done
//                           emptied and dated now where it stands
//                           held by another program               wait, make fresh
//                           anything else                         fail: why no name was made
//   rename fresh            renamed over the lock path            done
//                           fresh removed by someone else         fresh gone
//                           a plain lock file held open           lock held
//                           anything else                         move aside; once a move was
//                                                                 refused, remove where it
//                                                                 stands
//   fresh gone              -                                     wait, make fresh
//   lock held               held for 0.5 s and renewed where it   done
//                           stands
//                           otherwise                             wait, rename fresh
//   move aside              moved to a new name of the run's own  remove aside
//                           nothing stands there any more         gone
//                           refused                               remove where it stands
//   remove aside            removed                               gone
//                           a failure that may pass               wait, remove aside
//                           anything else                         fail: unable to remove
//   gone                    -                                     wait, rename fresh; past the
//                                                                 bound the rename once more,
//                                                                 then fail
//   remove where it stands  removed                               wait, rename fresh
//                           nothing there, the rename refused as  wait, rename fresh
//                           by a hold (a deletion still pending)
//                           nothing there, any other refusal      fail: the rename's reason
//                           a failure that may pass               wait, rename fresh
//                           anything else                         fail: unable to remove
void renew_throttle_lock(const ErrorReport& report);

#endif  // GLITCHPOST_SUBMIT_THROTTLE_H_
