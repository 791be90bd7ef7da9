// Spoken output: prompts from the table prompts, the greeting by time of
// day, digits one by one, and names through the table soundslike.
//
// Everything goes through DialogContext.PlayText; a prompt is named by its
// label and the table maps the label to the item played.
#pragma once
#include "host_interface.h"

struct ContactRecord;

// Plays the text of the prompt `label`, then the pause item "@<pauseMs>" when
// pauseMs > 0 and the text was played. Returns the PlayText result of the text
// (nonzero = played), 0 on every failure (a missing row or an empty text is
// logged).
int PlayPrompt(DialogContext* ctx, const char* label, int pauseMs);

// Plays the greeting for the local time of day (seconds since midnight):
// nothing before 05:00, "p_hello_morning" until 09:00, "p_hello" until 18:00,
// "p_hello_evening" until 21:00, then "p_hello_neutral".
void PlayGreetingByTime(DialogContext* ctx, unsigned secondsOfDay);

// Plays every decimal digit of text as an item of its own, each followed by
// "@400"; other characters are skipped.
void SpeakDigits(DialogContext* ctx, const char* text);

// Replaces token in place by its first transcription from the table
// soundslike (lowest rank, cut to size - 1 characters). 1 when replaced, 0
// when there is none (token unchanged).
int SoundslikeLookup(DialogContext* ctx, char* token, int size);

// Plays the transcription of token, or token itself when it has none or the
// host refused the transcription; then "@<pauseMs>" when pauseMs > 0 and
// something was played. Returns the play result (0 for a NULL or empty token).
int SayToken(DialogContext* ctx, const char* token, int pauseMs);

// Plays the contact's name (title, first names, last names, department) as
// one item, then "@100". Returns the result of playing the pause.
int SpeakContactName(DialogContext* ctx, const ContactRecord* contact);

// Plays the formal form of the contact's name (gender word, title or first
// name, last names) as one item, then "@200". Returns the result of the pause.
int SpeakContactFormalName(DialogContext* ctx, const ContactRecord* contact);

// Plays both name forms of every contact of the table contact, ordered by
// lastname1, and logs the time taken.
void SpeakAllContactNames(DialogContext* ctx);
