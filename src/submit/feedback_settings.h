// Build-time settings, generated from GLITCHPOST_FEEDBACK_URL and
// GLITCHPOST_FEEDBACK_CA.
#ifndef GLITCHPOST_SUBMIT_FEEDBACK_SETTINGS_H_
#define GLITCHPOST_SUBMIT_FEEDBACK_SETTINGS_H_

// https:// and a host, nothing else.
extern const char kFeedbackUrl[];

// The PEM text of the feedback CA certificate, byte for byte as built in,
// NUL-terminated.
extern const char kFeedbackCaCertificate[];

#endif  // GLITCHPOST_SUBMIT_FEEDBACK_SETTINGS_H_
