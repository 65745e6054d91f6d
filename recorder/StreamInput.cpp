#include "recorder/StreamInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "archive/ArchiveFormat.h"
#include "platform/Journal.h"

namespace recorder {
namespace {

namespace journal = platform::journal;
using Clock = StreamInput::Clock;
using std::chrono::milliseconds;

constexpr int kRate = static_cast<int>(archive::kSamplesPerSecond);
constexpr int64_t kSamplesPerBuffer = kRate;  // one second a buffer
// The pacer looks at the clock (and at the input's silence) this often between deliveries.
constexpr milliseconds kPacerTick{100};
// How long a stop waits for the reader to come out of FFmpeg before leaving it behind (only a
// name lookup can keep it longer: everything else is cut short by the interrupt callback).
constexpr milliseconds kReaderStopWait{1500};
// FFmpeg's probing of a new connection: enough to know an MP3, AAC or Ogg stream, little enough
// that a stream starts at once.
constexpr const char* kProbeSize = "32768";
// The container is known from its first kilobytes (FFmpeg would read up to a megabyte: 2 minutes
// of a 64 kbit/s stream before the first audio).
constexpr const char* kFormatProbeSize = "8192";
constexpr const char* kAnalyzeMicroseconds = "500000";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string AvError(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

int64_t SteadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// "44100 Hz stereo fltp"
std::string FormatText(int rate, const AVChannelLayout& layout, int format) {
  char channels[64] = {};
  av_channel_layout_describe(&layout, channels, sizeof channels);
  const char* sampleFormat = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  return std::to_string(rate) + " Hz " + channels + " " + (sampleFormat ? sampleFormat : "?");
}

void PrepareFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    // FFmpeg's own lines would repeat a failing stream's trouble many times a second; the
    // input tells each change of state once, in its own words.
    av_log_set_level(AV_LOG_QUIET);
  });
}

}  // namespace

bool IsStreamSource(const std::string& device) {
  const std::string lower = Lower(device);
  for (const char* scheme : {"http://", "https://", "rtp://", "srt://", "udp://", "rtsp://",
                             "rtmp://", "tcp://"}) {
    if (StartsWith(lower, scheme)) return true;
  }
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".sdp") == 0;
}

std::string ShownStreamUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find_first_of("/?#", hostStart);
  const size_t authorityEnd = pathStart == std::string::npos ? url.size() : pathStart;
  const size_t at = url.rfind('@', authorityEnd);
  if (at == std::string::npos || at < hostStart) return url;
  const size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;  // a user name alone is no secret
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string StreamNamingHelp() {
  return "A network stream is named by its URL as `device` (or --device):\n"
         "    http://HOST:PORT/MOUNT, https://...   Icecast or Shoutcast (MP3, AAC, Ogg, Opus)\n"
         "    https://HOST/PATH/live.m3u8           HLS\n"
         "    rtp://ADDRESS:PORT, /PATH/stream.sdp  RTP (L16, L24; an SDP file for L24)\n"
         "    srt://HOST:PORT, udp://ADDRESS:PORT   SRT, UDP (MPEG-TS)\n"
         "It is recorded as 16-bit mono 44,100 Hz (stereo mixed to mono), paced by the clock;\n"
         "the recorder reconnects by itself whenever the stream is lost.\n";
}

struct StreamInput::Shared {
  std::string url;
  std::string shown;
  // `channel` / `channels`: which of the stream's channels make the archive's mono (none: all,
  // mixed by FFmpeg's downmix).
  platform::CaptureChannels selection;
  platform::HWND window = 0;
  StreamInput* self = nullptr;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> quit{false};
  // FFmpeg's interrupt callback cuts a wait short at this time (the monotonic clock, ns).
  std::atomic<int64_t> deadline{INT64_MAX};
  std::atomic<int64_t> activity{0};

  // The buffers (under mutex).
  std::deque<platform::WAVEHDR*> queue;
  std::vector<platform::WAVEHDR*> undelivered;  // handed back, but the window was gone
  bool started = false;
  bool stopped = false;
  Clock::time_point t0{};  // the start of buffer 0
  int64_t delivered = 0;   // buffers handed back so far

  // The time line, in samples from t0: `pending` holds the audio from `base` (the start of the
  // next buffer) on; its end is where the next audio goes.
  int64_t base = 0;
  std::vector<int16_t> pending;

  // The input.
  enum class State { kStarting, kHeard, kLost };
  State state = State::kStarting;
  Clock::time_point waitingSince{};  // the start (for the unheard limit)
  Clock::time_point lastAudio{};
  Clock::time_point lostSince{};
  int64_t lostAt = 0;    // where the audio stopped, on the time line
  int64_t audioEnd = 0;  // the end of the last audio received, on the time line
  std::string problem;
  double latency = -1;
  double shownLatency = -1;  // what the status says; moved only by half a second or more
  double paceCredit = 0;
  Clock::time_point paceRefilled{};
  bool refuse = false;  // the pace check refused the connection's audio
  // A stream that comes and goes (one refused by the pace check at every connection) is told
  // once, then counted (under mutex).
  journal::RateLimited lateReport{journal::Priority::kWarning};
  journal::RateLimited lostLog{journal::Priority::kWarning};
  journal::RateLimited backLog{journal::Priority::kInfo};

  struct PendingMark {
    InputMark::Kind kind;
    int64_t position;
    int64_t missing;
    std::string reason;
  };
  std::vector<PendingMark> marks;
  std::unordered_map<const platform::WAVEHDR*, std::vector<InputMark>> handed;

  bool readerDone = false;
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> losses{0};
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> formatChanges{0};

  std::thread pacer;
  std::thread reader;

  void Alive() { activity.store(SteadyNanos(Clock::now())); }
  int64_t TimelineAt(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count() * kRate /
           1'000'000'000;
  }
  int64_t End() const { return base + static_cast<int64_t>(pending.size()); }

  void LoseLocked(const std::string& reason, Clock::time_point now);
  void Lose(const std::string& reason) {
    std::lock_guard lock(mutex);
    LoseLocked(reason, Clock::now());
  }
  // Places decoded audio by its arrival; false when the pace check refuses it.
  bool Append(const int16_t* samples, size_t count);
  // A new connection may burst again, unless the last one was refused: then the credit grows
  // back with the clock only, so that a stream that is not live is not let in by reconnecting.
  void RefillCredit() {
    std::lock_guard lock(mutex);
    if (!refuse) {
      paceCredit = static_cast<double>(kRate) * static_cast<double>(kBurstAllowance.count());
      paceRefilled = Clock::now();
    }
    refuse = false;
  }
  void RunPacer();
  void Deliver(Clock::time_point now, std::unique_lock<std::mutex>& lock);
  void RunReader();
  // One connection, from the open to its end; the reason it ended.
  std::string Connection();
  bool Sleep(Clock::duration span) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, span, [&] { return quit.load(); });
  }
};

void StreamInput::Shared::LoseLocked(const std::string& reason, Clock::time_point now) {
  problem = reason;
  if (state == State::kLost) return;
  state = State::kLost;
  lostSince = now;
  lostAt = audioEnd;
  latency = -1;
  losses.fetch_add(1);
  marks.push_back({InputMark::Kind::kLost, lostAt, 0, reason});
  const double waiting = static_cast<double>(lostAt - TimelineAt(now)) / kRate;
  lostLog.Report("stream input " + shown + " lost: " + reason +
                 (waiting > 0 ? "; the " + SecondsText(waiting) + " of audio received still " +
                                    "goes into the archive"
                              : "") +
                 "; the archive records silence until it is back, reconnecting");
}

bool StreamInput::Shared::Append(const int16_t* samples, size_t count) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex);
  if (!started || stopped || count == 0) return true;
  // The pace check: credit for audio grows with the clock, up to a burst.
  const double capacity = static_cast<double>(kRate) * static_cast<double>(kBurstAllowance.count());
  const double elapsed = std::chrono::duration<double>(now - paceRefilled).count();
  paceCredit = std::min(capacity, paceCredit + elapsed * kRate * (1.0 + kPaceTolerance));
  paceRefilled = now;
  if (static_cast<double>(count) > paceCredit) {
    refusals.fetch_add(1);
    refuse = true;
    return false;
  }
  paceCredit -= static_cast<double>(count);

  const int64_t arrival = TimelineAt(now);
  int64_t end = End();
  if (end < arrival) {
    // Later than the audio before it ends: the gap is silence, and the audio starts where its
    // arrival (with a margin for the next packet's jitter) puts it.
    const int64_t margin = kJitterMargin.count() * kRate / 1000;
    const int64_t gap = arrival + margin - end;
    pending.resize(pending.size() + static_cast<size_t>(gap), 0);
    end = End();
    if (state == State::kHeard) {
      lateReport.Report("stream input " + shown + ": audio came late; " +
                        SecondsText(static_cast<double>(gap) / kRate) +
                        " of silence in place (the network or the server held it)");
    }
  }
  if (state == State::kLost) {
    const int64_t missing = end - lostAt;
    marks.push_back({InputMark::Kind::kBack, end, missing, {}});
    backLog.Report("stream input " + shown + " back after " +
                   SecondsText(std::chrono::duration<double>(now - lostSince).count()) + "; " +
                   SecondsText(static_cast<double>(missing) / kRate) +
                   " of silence in the archive where it was missing");
  }
  if (state != State::kHeard) problem.clear();
  state = State::kHeard;
  lastAudio = now;
  pending.insert(pending.end(), samples, samples + count);
  audioEnd = End();
  // A source whose clock runs fast by less than the tolerance piles up audio over days: the
  // oldest waiting audio is skipped rather than the latency growing without end.
  const int64_t longest = kLongestLatency.count() * kRate;
  if (End() - arrival > longest) {
    const int64_t skip = std::min<int64_t>(End() - arrival - longest / 2,
                                           static_cast<int64_t>(pending.size()));
    pending.erase(pending.begin(), pending.begin() + skip);
    audioEnd = End();
    journal::Warning("stream input " + shown + " runs ahead of the clock: " +
                     SecondsText(static_cast<double>(skip) / kRate) +
                     " of waiting audio skipped to keep its latency under " +
                     std::to_string(kLongestLatency.count()) + " s");
  }
  latency = static_cast<double>(End() - arrival) / kRate;
  return true;
}

void StreamInput::Shared::Deliver(Clock::time_point now, std::unique_lock<std::mutex>& lock) {
  (void)now;
  platform::WAVEHDR* header = queue.front();
  queue.pop_front();
  const int64_t start = base;
  const size_t room = header->dwBufferLength / sizeof(int16_t);
  const size_t fill = std::min<size_t>({room, static_cast<size_t>(kSamplesPerBuffer)});
  const size_t take = std::min(fill, pending.size());
  if (take > 0) std::memcpy(header->lpData, pending.data(), take * sizeof(int16_t));
  if (take < fill) std::memset(header->lpData + take * sizeof(int16_t), 0,
                               (fill - take) * sizeof(int16_t));
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(take));
  base += kSamplesPerBuffer;
  ++delivered;
  header->dwBytesRecorded = static_cast<uint32_t>(fill * sizeof(int16_t));
  header->dwFlags = (header->dwFlags & ~platform::WHDR_INQUEUE) | platform::WHDR_DONE;
  // Losses and returns that lie in this buffer or before it go with it.
  std::vector<InputMark> withIt;
  for (auto it = marks.begin(); it != marks.end();) {
    if (it->position < base) {
      withIt.push_back({it->kind, it->position - start, it->missing, it->reason});
      it = marks.erase(it);
    } else {
      ++it;
    }
  }
  if (!withIt.empty()) handed[header] = std::move(withIt);
  lock.unlock();
  const bool posted = platform::PostMessage(window, platform::MM_WIM_DATA,
                                            reinterpret_cast<platform::WPARAM>(self),
                                            reinterpret_cast<platform::LPARAM>(header));
  lock.lock();
  if (!posted) undelivered.push_back(header);
}

void StreamInput::Shared::RunPacer() {
  std::unique_lock lock(mutex);
  while (!quit) {
    const Clock::time_point next = t0 + std::chrono::seconds(delivered + 1);
    changed.wait_until(lock, std::min(next, Clock::now() + kPacerTick),
                       [&] { return quit.load(); });
    if (quit) break;
    Alive();
    const Clock::time_point now = Clock::now();
    if (state == State::kHeard && now - lastAudio >= kSilentLimit) {
      LoseLocked("no audio for " + std::to_string(kSilentLimit.count()) + " s", now);
      // The reader's wait is cut short: the connection is opened again.
      deadline.store(SteadyNanos(now));
    }
    if (state == State::kStarting && now - waitingSince >= kUnheardLimit) {
      LoseLocked("nothing heard " + std::to_string(kUnheardLimit.count()) + " s after the start" +
                     (problem.empty() ? "" : " (" + problem + ")"),
                 now);
    }
    // Every second that has passed, in order, as long as there is a buffer for it (a recorder
    // that falls behind finds its seconds waiting, in order).
    while (started && !stopped && !queue.empty() && t0 + std::chrono::seconds(delivered + 1) <= now) {
      Deliver(now, lock);
    }
  }
}

void StreamInput::Shared::RunReader() {
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  int failures = 0;
  journal::RateLimited unreachable{journal::Priority::kWarning};
  while (!quit) {
    const Clock::time_point begun = Clock::now();
    const std::string ended = Connection();
    if (quit) break;
    bool heard = false;
    bool refused = false;
    {
      std::lock_guard lock(mutex);
      heard = state == State::kHeard;
      refused = refuse;
      if (refused) {
        LoseLocked("it delivers audio faster than real time (more than " +
                       std::to_string(kBurstAllowance.count()) +
                       " s ahead of the clock); the audio beyond is refused",
                   Clock::now());
      } else if (heard) {
        LoseLocked(ended, Clock::now());
      } else {
        problem = ended;
      }
    }
    if (!heard && !refused) {
      unreachable.Report("stream input " + shown + " not available: " + ended +
                         "; trying again with a back-off of at most " +
                         std::to_string(kLongestRetry.count()) + " s");
    } else {
      unreachable.Clear("");
    }
    // A connection that delivered for a while starts the back-off afresh.
    if (Clock::now() - begun >= kSteadyConnection && !refused) failures = 0;
    const double base = std::min<double>(static_cast<double>(kLongestRetry.count()),
                                         static_cast<double>(kFirstRetry.count()) *
                                             std::pow(2.0, std::min(failures, 8)));
    ++failures;
    const double wait = std::min<double>(static_cast<double>(kLongestRetry.count()),
                                         base * jitter(random));
    if (!Sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)))) {
      break;
    }
  }
  std::lock_guard lock(mutex);
  readerDone = true;
  changed.notify_all();
}

namespace {

int Interrupted(void* opaque) {
  auto* shared = static_cast<StreamInput::Shared*>(opaque);
  return shared->quit.load() || SteadyNanos(Clock::now()) >= shared->deadline.load() ? 1 : 0;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

std::string StreamInput::Shared::Connection() {
  const auto setDeadline = [this](Clock::duration after) {
    deadline.store(SteadyNanos(Clock::now() + after));
  };
  // Connecting and the first audio must come within the unheard limit.
  setDeadline(kUnheardLimit);
  RefillCredit();
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return "out of memory";
  raw->interrupt_callback.callback = Interrupted;
  raw->interrupt_callback.opaque = this;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "user_agent", "Velmora2", 0);
  av_dict_set(&options, "probesize", kProbeSize, 0);
  av_dict_set(&options, "formatprobesize", kFormatProbeSize, 0);
  av_dict_set(&options, "analyzeduration", kAnalyzeMicroseconds, 0);
  // Every read of the network returns within the silent limit even without the callback.
  av_dict_set(&options, "rw_timeout",
              std::to_string(std::chrono::microseconds(kSilentLimit).count()).c_str(), 0);
  const std::string lower = Lower(url);
  // HLS: from the newest segment, not three back (a burst of three segments would be latency).
  av_dict_set(&options, "live_start_index", "-1", 0);
  if (!IsStreamSource(url) || lower.find("://") == std::string::npos) {
    // An SDP file names the RTP session it describes.
    av_dict_set(&options, "protocol_whitelist", "file,udp,rtp,crypto,data", 0);
  }
  if (StartsWith(lower, "udp://")) av_dict_set(&options, "overrun_nonfatal", "1", 0);
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    return quit ? "stopping" : Interrupted(this) ? "no answer within " +
                                                       std::to_string(kUnheardLimit.count()) + " s"
                                                 : AvError(opened);
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  connects.fetch_add(1);
  if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
    return Interrupted(this) ? "no audio within " + std::to_string(kUnheardLimit.count()) + " s"
                             : "cannot read the stream: " + AvError(found);
  }
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return "the stream holds no audio that can be decoded";
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder ||
      avcodec_parameters_to_context(decoder.get(), format->streams[index]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return std::string("cannot open the ") + codec->name + " decoder";
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<SwrContext, SwrCloser> resampler;
  int inRate = 0;
  int inFormat = -1;
  AVChannelLayout inLayout{};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  std::vector<int16_t> out;
  journal::RateLimited decodeErrors{journal::Priority::kWarning};
  bool told = false;
  std::string ended;

  // Decodes what the decoder has ready into the time line; false when the pace check refuses.
  const auto drain = [&]() -> bool {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        decodeErrors.Report("stream input " + shown + ": the decoder failed (" + AvError(got) +
                            "); the audio lost is silence in place");
        return true;
      }
      if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) {
        av_frame_unref(frame.get());
        continue;
      }
      if (!resampler || frame->sample_rate != inRate || frame->format != inFormat ||
          av_channel_layout_compare(&frame->ch_layout, &inLayout) != 0) {
        const std::string now = FormatText(frame->sample_rate, frame->ch_layout, frame->format);
        if (resampler) {
          formatChanges.fetch_add(1);
          journal::Info("stream input " + shown + " changed its format from " +
                        FormatText(inRate, inLayout, inFormat) + " to " + now +
                        "; recording goes on in place");
        }
        SwrContext* made = nullptr;
        const bool allocated =
            swr_alloc_set_opts2(&made, &mono, AV_SAMPLE_FMT_S16, kRate, &frame->ch_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                0, nullptr) >= 0;
        // The chosen channels, their mean; a choice the stream cannot meet records all of them
        // mixed, and says so, rather than nothing.
        const int inChannels = frame->ch_layout.nb_channels;
        if (allocated && selection.Selected()) {
          if (static_cast<int>(selection.last) <= inChannels) {
            std::vector<double> matrix(static_cast<size_t>(inChannels), 0.0);
            const double share = 1.0 / (selection.last - selection.first + 1);
            for (unsigned c = selection.first; c <= selection.last; ++c) matrix[c - 1] = share;
            (void)swr_set_matrix(made, matrix.data(), inChannels);
          } else {
            journal::Warning("stream input " + shown + " has " + std::to_string(inChannels) +
                             " channel" + (inChannels == 1 ? "" : "s") + ": the channels chosen (" +
                             std::to_string(selection.first) + "-" +
                             std::to_string(selection.last) + ") are not there; all of them are "
                             "recorded, mixed to mono");
          }
        }
        if (!allocated || swr_init(made) < 0) {
          swr_free(&made);
          resampler.reset();
          av_frame_unref(frame.get());
          ended = "cannot resample " + now;
          return false;
        }
        resampler.reset(made);
        inRate = frame->sample_rate;
        inFormat = frame->format;
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
        if (!told) {
          told = true;
          journal::Info("stream input " + shown + " connected: " + codec->name + ", " + now +
                        ", recorded as 16-bit mono 44,100 Hz");
        }
      }
      const int room = swr_get_out_samples(resampler.get(), frame->nb_samples);
      out.resize(static_cast<size_t>(std::max(room, 0)));
      uint8_t* into = reinterpret_cast<uint8_t*>(out.data());
      const int converted =
          swr_convert(resampler.get(), &into, room,
                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
      if (converted > 0) {
        if (!Append(out.data(), static_cast<size_t>(converted))) {
          ended = "faster than real time";
          return false;
        }
        setDeadline(kSilentLimit);
      }
    }
  };

  while (!quit) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR(EAGAIN)) {
      if (!Sleep(milliseconds(10))) break;
      continue;
    }
    if (read < 0) {
      // (FFmpeg's HTTP reader gives EIO for a connection the server closed in mid-stream.)
      ended = quit                ? "stopping"
              : Interrupted(this) ? "no audio for " + std::to_string(kSilentLimit.count()) + " s"
              : read == AVERROR_EOF || read == AVERROR(EIO)
                  ? "the stream ended (the server closed it)"
                  : AvError(read);
      break;
    }
    if (packet->stream_index == index) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) {
        decodeErrors.Report("stream input " + shown + ": a packet could not be decoded (" +
                            AvError(sent) + "); the audio lost is silence in place");
      }
    }
    av_packet_unref(packet.get());
    if (!drain()) break;
  }
  av_channel_layout_uninit(&inLayout);
  return ended.empty() ? "stopping" : ended;
}

StreamInput::StreamInput(std::string url, platform::HWND window)
    : shared_(std::make_shared<Shared>()) {
  PrepareFfmpeg();
  shared_->url = std::move(url);
  shared_->shown = ShownStreamUrl(shared_->url);
  shared_->selection = platform::CaptureChannelSelection();
  shared_->window = window;
  shared_->self = this;
  shared_->Alive();
}

StreamInput::~StreamInput() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
  }
  shared_->changed.notify_all();
  if (shared_->pacer.joinable()) shared_->pacer.join();
  if (shared_->reader.joinable()) {
    std::unique_lock lock(shared_->mutex);
    const bool done = shared_->changed.wait_for(lock, kReaderStopWait,
                                                [&] { return shared_->readerDone; });
    lock.unlock();
    // A reader held in a name lookup keeps the shared state alive until it returns.
    if (done) {
      shared_->reader.join();
    } else {
      shared_->reader.detach();
    }
  }
}

platform::MMRESULT StreamInput::PrepareHeader(platform::WAVEHDR* header) {
  if (header == nullptr || header->lpData == nullptr) return platform::MMSYSERR_INVALPARAM;
  std::lock_guard lock(shared_->mutex);
  header->dwFlags |= platform::WHDR_PREPARED;
  return platform::MMSYSERR_NOERROR;
}

platform::MMRESULT StreamInput::UnprepareHeader(platform::WAVEHDR* header) {
  if (header == nullptr) return platform::MMSYSERR_INVALPARAM;
  std::lock_guard lock(shared_->mutex);
  if (header->dwFlags & platform::WHDR_INQUEUE) return platform::WAVERR_STILLPLAYING;
  header->dwFlags &= ~platform::WHDR_PREPARED;
  shared_->handed.erase(header);
  return platform::MMSYSERR_NOERROR;
}

platform::MMRESULT StreamInput::AddBuffer(platform::WAVEHDR* header) {
  if (header == nullptr) return platform::MMSYSERR_INVALPARAM;
  {
    std::lock_guard lock(shared_->mutex);
    if (!(header->dwFlags & platform::WHDR_PREPARED)) return platform::WAVERR_UNPREPARED;
    if (header->dwFlags & platform::WHDR_INQUEUE) return platform::WAVERR_STILLPLAYING;
    if (shared_->stopped) return platform::MMSYSERR_ERROR;
    header->dwBytesRecorded = 0;
    header->dwFlags = (header->dwFlags & ~platform::WHDR_DONE) | platform::WHDR_INQUEUE;
    shared_->queue.push_back(header);
  }
  shared_->changed.notify_all();
  return platform::MMSYSERR_NOERROR;
}

platform::MMRESULT StreamInput::Start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->started) return platform::MMSYSERR_NOERROR;
  shared_->started = true;
  shared_->t0 = Clock::now();
  shared_->waitingSince = shared_->t0;
  shared_->paceRefilled = shared_->t0;
  Shared* s = shared_.get();
  shared_->pacer = std::thread([s] { s->RunPacer(); });
  shared_->reader = std::thread([keep = shared_] { keep->RunReader(); });
  journal::Info("stream input " + shared_->shown + ": connecting; the archive is paced by the "
                "clock from now on");
  return platform::MMSYSERR_NOERROR;
}

platform::MMRESULT StreamInput::Reset(std::vector<platform::WAVEHDR*>* returned) {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  std::vector<platform::WAVEHDR*> all = std::move(shared_->undelivered);
  shared_->undelivered.clear();
  for (platform::WAVEHDR* header : shared_->queue) {
    header->dwFlags = (header->dwFlags & ~platform::WHDR_INQUEUE) | platform::WHDR_DONE;
    all.push_back(header);
  }
  shared_->queue.clear();
  if (returned) returned->insert(returned->end(), all.begin(), all.end());
  return platform::MMSYSERR_NOERROR;
}

platform::CaptureStatus StreamInput::Status() const {
  std::lock_guard lock(shared_->mutex);
  platform::CaptureStatus status;
  status.stream = true;
  status.capturing = shared_->state != Shared::State::kLost;
  // The status line changes only when the latency has moved by half a second or more (it
  // wavers by a packet's length from one second to the next).
  double& shown = shared_->shownLatency;
  const double now = shared_->state == Shared::State::kHeard ? shared_->latency : -1;
  if (now < 0 || shown < 0 || std::abs(now - shown) >= 0.5) shown = now;
  status.latencySeconds = shown;
  status.problem = shared_->problem;
  return status;
}

Clock::time_point StreamInput::LastActivity() const {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(shared_->activity.load())));
}

std::vector<InputMark> StreamInput::TakeMarks(const platform::WAVEHDR* header) {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->handed.find(header);
  if (it == shared_->handed.end()) return {};
  std::vector<InputMark> marks = std::move(it->second);
  shared_->handed.erase(it);
  return marks;
}

uint64_t StreamInput::ConnectCount() const { return shared_->connects.load(); }
uint64_t StreamInput::LostCount() const { return shared_->losses.load(); }
uint64_t StreamInput::RefusedCount() const { return shared_->refusals.load(); }
uint64_t StreamInput::FormatChangeCount() const { return shared_->formatChanges.load(); }

}  // namespace recorder
