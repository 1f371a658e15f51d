#pragma once
// Narration: a digest told as an audio episode. The cheap model rewrites the digest into a
// script for the ear (a three-voice monologue, "story", or a studio conversation of four hosts,
// "podcast"); the script is cut into pieces, each piece is spoken by the speech endpoint and
// written as its own WAV file the moment it arrives (so the page can play the first piece while
// the rest are still being spoken), and at the end the pieces are joined into one file
// (full.m4a through ffmpeg, else full.wav).
//
// Files: data/audio/<story id>/ holds script.txt, p0.wav (intro jingle), p1.wav … pN.wav (the
// spoken pieces), p(N+1).wav (outro jingle) and full.m4a or full.wav. Only our own story id and
// file names ever reach a path or a command line; model text never does.
//
// Threads: a story runs on one background thread (run()) with up to SPEECH_AHEAD speech requests
// in flight; its fields are read by request handlers through snapshot() under the story's lock.
// The text and audio helpers are pure and may be called from any thread.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/util/json_store.h"

namespace kelvory::narration {

namespace fs = std::filesystem;

inline constexpr int SR = 24000;                    // samples per second, mono, s16le
inline constexpr int BYTES_PER_SECOND = SR * 2;
inline constexpr int KEEP_DAYS = 14;
inline constexpr size_t MAX_WORDS = 900;            // words of a whole script
inline constexpr size_t CHUNK = 3500;               // characters of one speech request
inline constexpr size_t MIN_PART = 220;             // shorter pieces are joined to the next
inline constexpr double PART_GAP = 0.3;             // silence before every spoken piece but the first
inline constexpr double OUTRO_GAP = 0.5;            // silence before the outro jingle
inline constexpr double TARGET_RMS_DBFS = -20.0;
inline constexpr int SPEECH_AHEAD = 4;              // the current piece and the next three
inline constexpr double TTS_TIMEOUT_S = 180;
inline constexpr double FFMPEG_TIMEOUT_S = 300;
inline constexpr const char* SPEECH_MODEL = "gpt-4o-mini-tts";
inline constexpr double DIRECT_CENTS_PER_MINUTE = 1.5;
inline constexpr const char* MODE_PODCAST = "podcast";
inline constexpr const char* MODE_STORY = "story";

// One ready file of a story.
struct Part {
  int n = 0;
  std::string ref;      // "<story id>/p<n>.wav"
  double seconds = 0;   // one decimal
};

// One story. `stop` may be set from any thread; every other field is read and written under `mu`.
struct Story {
  std::string id;
  std::string conversation_id;
  double ts = 0;
  std::string lang;
  std::string digest;

  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::string stage = "script";   // script -> tts -> done | stopped | error
  std::string error;
  std::string script;
  std::vector<Part> parts;
  int total = 0;
  std::string ref;
  double seconds = 0;
  double cents = 0;
  std::vector<std::string> cast;
  double started = 0, finished = 0;

  // True in stage script or tts.
  bool running() const;
  // {id, conversation_id, ts, lang, stage, error, parts, total, ref, seconds, cents, elapsed}.
  json snapshot() const;
  // The audio record stored in the digest message: {ref, seconds, cents, story_id, cast,
  // ready_at}; null unless the story is done.
  json audio_record() const;
  // Ends the story in stage `error` with `text` (at most 200 characters) and the finishing time.
  void fail(const std::string& text);
};

// A new story in stage `script` with a fresh id and `started` = now.
std::shared_ptr<Story> make_story(const std::string& conversation_id, double ts, const std::string& lang,
                                  const std::string& digest);

// "YYYYMMDD-HHMMSS-" and 6 random lower-case hexadecimal digits (local time).
std::string new_id(double now);

// data/audio of the data home.
fs::path audio_root();

// The file a reference names, when it matches the reference pattern, resolves (symbolic links
// followed) strictly inside data/audio and is an existing regular file; else nullopt.
std::optional<fs::path> resolve_ref(const std::string& ref);

// Deletes story folders last modified more than KEEP_DAYS days before `now`. Returns how many.
int prune(double now);

// ---------------------------------------------------------------- script text

// The citation markers "[[c12]]" removed with the white space before them.
std::string strip_citations(const std::string& s);
// A script text cleaned for the ear: code fences, voice markers, links, markdown characters and
// list markers removed, white space collapsed.
std::string clean(const std::string& s);
// Words separated by white space.
size_t count_words(const std::string& s);
// The text cut to `budget` words at a sentence end in the second half of the head when there is one.
std::string cut_words(const std::string& s, size_t budget);
// Speech pieces of at most `limit` characters (bytes of UTF-8 never split inside a character).
std::vector<std::string> speech_pieces(const std::string& s, size_t limit = CHUNK, size_t min_part = MIN_PART);

struct NamedLine {
  std::string speaker;  // lower case
  std::string text;
};
// The podcast's named lines ("Tavi: …"); other lines continue the previous entry.
std::vector<NamedLine> podcast_lines(const std::string& answer);
// (role, text) segments split by [[voice:narrator|finance|strategist]] markers.
std::vector<std::pair<std::string, std::string>> voice_segments(const std::string& answer);
// The speech voice of a podcast speaker or story role ("marin" for anything unknown).
std::string voice_of(const std::string& who);

struct Piece {
  std::string text;
  std::string voice;
};
struct Script {
  std::string text;                  // what script.txt holds
  std::vector<Piece> pieces;         // what is spoken, in order
  std::vector<std::string> cast;     // podcast speakers of the answer, sorted (empty for a monologue)
};
// The pieces of a model answer (citation markers already removed) in `mode`, within MAX_WORDS.
Script build_script(const std::string& answer, const std::string& mode);

// Capitalised Latin words and numbers of 3+ digits of the script that the digest does not
// contain (a warning only), sorted.
std::vector<std::string> unknown_names(const std::string& script, const std::string& digest);

// ---------------------------------------------------------------- the model call

// The format's instruction text ("podcast" or "story").
const std::string& prompt(const std::string& mode);
// The prompt, "# О пользователе", the identity line and the story's language.
std::string instructions(const std::string& mode, const std::string& identity, const std::string& lang);
// "Сейчас: <weekday>, DD.MM.YYYY HH:MM." + blank line + "Дайджест:" + the digest.
std::string model_input(const std::string& digest, double now);
// The back-end role of the format's model call.
std::string model_role(const std::string& mode);

// ---------------------------------------------------------------- audio

// Levels 16-bit PCM in place to TARGET_RMS_DBFS (gain 0.35…4, never clipping); a trailing odd
// byte is left as it is.
void level(std::string& pcm);
// `seconds` of silence as PCM.
std::string silence(double seconds);
// Length of PCM in seconds.
double seconds_of(size_t pcm_bytes);
// A WAV file (24 kHz mono 16-bit) of the PCM, written atomically.
void write_wav(const fs::path& path, std::string_view pcm);
// The header of such a file.
std::string wav_header(size_t pcm_bytes);
// The PCM of a jingle when the file is a 24 kHz mono 16-bit PCM WAV; nullopt otherwise.
std::optional<std::string> read_wav(const fs::path& path);
// Encodes `wav` to `m4a` with ffmpeg (loudness normalised AAC at 64 kbit/s, 300 s limit). False
// on any failure (the program's exit status, a time-out, an empty or missing output).
bool encode_m4a(const fs::path& ffmpeg, const fs::path& wav, const fs::path& m4a);

// ---------------------------------------------------------------- speech

struct Speech {
  std::string pcm;
  double cents = 0;
};
struct SpeechSettings {
  config::Env env;        // BREVANT_BASE_URL, else OPENAI_API_KEY with OPENAI_BASE_URL
  std::string bearer;     // for the back-end
  std::string lang;
  double speed = 1.15;
  std::string style;      // speaking-style instructions of the direct request (empty: none)
};
// One speech request. The back-end answers raw PCM with X-Cost-Cents; the provider's endpoint is
// priced at DIRECT_CENTS_PER_MINUTE. Throws HttpError ("tts <status>: <body>"), ValueError
// ("no server for tts"), Timeout or Cancelled.
Speech speak(const SpeechSettings& s, const std::string& text, const std::string& voice,
             const std::function<bool()>& cancelled);

// ---------------------------------------------------------------- running a story

struct Deps {
  std::string mode = MODE_PODCAST;
  std::string identity;                 // the identity line (may be empty)
  // The cheap model: (instructions, input, role) -> answer text.
  std::function<std::string(const std::string&, const std::string&, const std::string&)> ask;
  // One speech request: (text, voice, cancelled) -> audio.
  std::function<Speech(const std::string&, const std::string&, const std::function<bool()>&)> speak;
  std::function<void(double cents)> on_cost;   // each speech request's cost
  std::optional<fs::path> ffmpeg;
  fs::path jingles;                     // folder of intro.wav and outro.wav
  std::function<double()> now;          // empty: the clock
};

// Runs the story to its end (done, stopped or error); never throws. Returns the audio record
// when the story is done, else null.
json run(Story& st, const Deps& d);

}  // namespace kelvory::narration
