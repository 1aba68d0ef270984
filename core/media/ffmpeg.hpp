// Joining a stream's tracks with the outside ffmpeg program: the argument list of one join, the
// run of one ffmpeg process, and the merge that a finished stream download calls, which retries
// once without the AAC bitstream filter.
//
//   std::vector<ffmpeg::MergeInput> tracks{{video_ts, ContainerKind::Ts}, {audio_aac, ContainerKind::Adts}};
//   auto merged = co_await ffmpeg::merge(program, tracks, target, work_dir, false, log, token);
//   if (!merged) return merged.error();       // MediaError: Ffmpeg with its text, Io, or Cancelled
//
// `program` is the absolute path that tools::ffmpeg_path found. The child runs in a process group
// of its own and is ended with its group when the token fires or the awaiting task goes away.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/media/records.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zorv_core::media::ffmpeg {

namespace fs = std::filesystem;
namespace rt = zorv_core::rt;

// One input file of a join, with the format its bytes are in.
struct MergeInput {
    fs::path path;
    records::ContainerKind format = records::ContainerKind::Ts;
    // `path` is a list of files (input_guard::list_line) read one after another as one input.
    bool listed = false;
};

// The whole argument list (without the program): the inputs in order, each read as its own
// format only and from a local file (input_guard::input_options), the streams taken, a copy
// of the coded streams, the AAC filter when `allow_filter` is set, the output is not MPEG-TS and
// some input holds MPEG-TS or ADTS audio, fast start for the MP4 family, the output last.
std::vector<std::string> merge_args(std::span<MergeInput const> inputs, fs::path const& output, bool allow_filter,
                                    bool audio_only);

// Runs ffmpeg with `args` to its end, standard error read meanwhile (its last 64 KiB are kept).
// Exit code 0 is success; otherwise Ffmpeg with the last four non-blank lines of standard error
// joined by " | ", or "exit status exit code: N" / "exit status signal: N" when it wrote none;
// when an input was refused for its format or a protocol, input_guard::refusal's sentence.
// Cancelled when `cancel` fires first (the child is killed); Ffmpeg "could not start ..." when it
// cannot be started.
rt::Task<records::MediaResult<void>> run(fs::path program, std::vector<std::string> args, rt::CancelToken cancel);

// Joins `inputs` into `output` through a temporary output in `work_dir` ("{stem}.zorv-tmp.{ext}"),
// which this call makes empty before each run and renames over `output` on success. Logs
// "Running ffmpeg {args}" before the run; an Ffmpeg failure of a list that holds the AAC filter is
// logged and retried once without it. A failed run leaves no temporary behind. `work_dir` is the
// download's own folder (see streams::prepare_work_dir) on the file system of `output`; `output`
// is where the caller decided the result goes: this replaces whatever is there.
rt::Task<records::MediaResult<void>> merge(fs::path program, std::vector<MergeInput> inputs, fs::path output,
                                           fs::path work_dir, bool audio_only, std::function<void(std::string)> log,
                                           rt::CancelToken cancel);

// Writes a piped join's input; ends by closing it. A failure stops the join (ffmpeg is ended).
using InputFeeder = std::function<rt::Task<records::MediaResult<void>>(zorv_platform::process::Child& child)>;

// A join of one track whose bytes ffmpeg reads from its standard input while the caller still
// fetches them: `feed` writes them in order and closes the input, and ffmpeg copies them into
// `temporary` (a file this call makes empty first) as `merge` would into a file. No retry: a
// failure leaves the temporary for the caller to remove or to make anew. Logs "Running ffmpeg
// {args}" before the run; Cancelled when `cancel` fires first (ffmpeg is ended).
rt::Task<records::MediaResult<void>> merge_piped(fs::path program, records::ContainerKind format, fs::path temporary,
                                                 bool audio_only, InputFeeder feed,
                                                 std::function<void(std::string)> log, rt::CancelToken cancel);

// The temporary output in `folder` of a merge into `output`.
fs::path temporary_output(fs::path const& output, fs::path const& folder);

// Completes once `token` is cancelled (at once when it already is). Awaited as one side of a
// race, it throws when the race cancels it first, so it never counts as the winner by mistake.
rt::Task<void> until_fired(rt::CancelToken token);

}  // namespace zorv_core::media::ffmpeg
