// A small RTSP server for the network tests, on GStreamer's RTSP server library.
//
//   rtsp_server [--port N] [--protocols tcp|udp+tcp] [--file PATH.mp4] [--gate-closed]
//
// Mounts /live (a live H.264 test pattern, 320x240 at 25 fps) and, with --file,
// /file (the H.264 track of an mp4, paced in real time). Port 0 (the default) lets
// the kernel choose; the port actually bound is reported on stdout:
//
//   READY <port>                      listening
//   TRANSPORT <TCP|UDP|...> <path>    a client started playing, carried that way
//
// Commands on stdin, one a line: "stall" stops sending media on every session
// while keeping the connections open and answering; "resume" sends again. With
// --gate-closed no media ever flows: a session is described and set up, and its
// PLAY is never answered (the server waits for media that does not come). End of
// stdin or SIGTERM/SIGINT ends the server, so it never outlives a test process
// that died.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sys/prctl.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Server {
  GMainLoop* loop = nullptr;
  // Every valve of every prepared media ("gate"), so "stall" reaches them all.
  std::vector<GstElement*> gates;
  bool gate_closed = false;
};

Server g_server;

void SetGates(bool drop) {
  g_server.gate_closed = drop;
  for (GstElement* gate : g_server.gates) g_object_set(gate, "drop", drop ? TRUE : FALSE, nullptr);
  std::printf("%s\n", drop ? "STALLED" : "RESUMED");
}

void OnMediaUnprepared(GstRTSPMedia*, gpointer gate) {
  auto& gates = g_server.gates;
  for (auto it = gates.begin(); it != gates.end(); ++it) {
    if (*it == gate) {
      gst_object_unref(*it);
      gates.erase(it);
      break;
    }
  }
}

// The media prerolls (and so can be described) only with its gate open; a server
// started with --gate-closed closes it right after.
void OnMediaPrepared(GstRTSPMedia*, gpointer gate) {
  if (g_server.gate_closed) g_object_set(G_OBJECT(gate), "drop", TRUE, nullptr);
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* gate = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "gate");
  gst_object_unref(bin);
  if (!gate) return;
  g_server.gates.push_back(gate);
  g_signal_connect(media, "prepared", G_CALLBACK(OnMediaPrepared), gate);
  g_signal_connect(media, "unprepared", G_CALLBACK(OnMediaUnprepared), gate);
}

const char* LowerTransName(GstRTSPLowerTrans t) {
  if (t & GST_RTSP_LOWER_TRANS_TCP) return "TCP";
  if (t & GST_RTSP_LOWER_TRANS_UDP_MCAST) return "UDP_MCAST";
  if (t & GST_RTSP_LOWER_TRANS_UDP) return "UDP";
  if (t & GST_RTSP_LOWER_TRANS_HTTP) return "HTTP";
  return "UNKNOWN";
}

// Reports how each stream of the session is carried, seen from the server: the
// transport the client settled on in SETUP.
void OnPlayRequest(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (!ctx->sessmedia) return;
  GPtrArray* transports = gst_rtsp_session_media_get_transports(ctx->sessmedia);
  const char* path = ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "?";
  for (guint i = 0; transports && i < transports->len; ++i) {
    auto* st = static_cast<GstRTSPStreamTransport*>(g_ptr_array_index(transports, i));
    const GstRTSPTransport* tr = gst_rtsp_stream_transport_get_transport(st);
    if (tr) std::printf("TRANSPORT %s %s\n", LowerTransName(tr->lower_transport), path);
  }
  if (transports) g_ptr_array_unref(transports);
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "play-request", G_CALLBACK(OnPlayRequest), nullptr);
}

gboolean OnStdin(GIOChannel* channel, GIOCondition cond, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus status = G_IO_STATUS_EOF;
  if (cond & G_IO_IN) status = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && line) {
    g_strstrip(line);
    if (std::strcmp(line, "stall") == 0)
      SetGates(true);
    else if (std::strcmp(line, "resume") == 0)
      SetGates(false);
    else
      std::fprintf(stderr, "rtsp_server: unknown command '%s'\n", line);
    g_free(line);
    return TRUE;
  }
  g_free(line);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  g_main_loop_quit(g_server.loop);  // stdin closed: the test is gone
  return FALSE;
}

gboolean OnSignal(gpointer) {
  g_main_loop_quit(g_server.loop);
  return G_SOURCE_REMOVE;
}

GstRTSPMediaFactory* MakeFactory(const std::string& launch, GstRTSPLowerTrans protocols) {
  GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(f, launch.c_str());
  gst_rtsp_media_factory_set_protocols(f, protocols);
  // One pipeline per client: a stalled or killed client never affects another.
  gst_rtsp_media_factory_set_shared(f, FALSE);
  g_signal_connect(f, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
  return f;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: rtsp_server [--port N] [--protocols tcp|udp+tcp] [--file PATH.mp4] "
               "[--gate-closed]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // A test that stopped us (SIGSTOP) and then died never closes our stdin in a way
  // we could see: go with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gst_init(&argc, &argv);

  std::string port = "0";
  std::string file;
  auto protocols =
      static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--protocols" && i + 1 < argc) {
      const std::string p = argv[++i];
      if (p == "tcp")
        protocols = GST_RTSP_LOWER_TRANS_TCP;
      else if (p == "udp+tcp")
        protocols =
            static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
      else
        Usage();
    } else if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--gate-closed") {
      g_server.gate_closed = true;
    } else {
      Usage();
    }
  }

  g_server.loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  g_object_set(server, "address", "127.0.0.1", "service", port.c_str(), nullptr);
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);

  // x264enc's zerolatency tuning needs a single encoder thread, or the first
  // pictures a client receives decode only partly. A key frame every second and
  // parameter sets in-band let a client that joins at any moment start decoding.
  const std::string live =
      "( videotestsrc is-live=true pattern=smpte ! "
      "video/x-raw,width=320,height=240,framerate=25/1 ! "
      "x264enc tune=zerolatency threads=1 key-int-max=25 bitrate=500 ! "
      "video/x-h264,profile=constrained-baseline ! valve name=gate ! "
      "rtph264pay name=pay0 pt=96 config-interval=1 )";
  gst_rtsp_mount_points_add_factory(mounts, "/live", MakeFactory(live, protocols));
  if (!file.empty()) {
    gchar* quoted = g_strescape(file.c_str(), nullptr);
    const std::string launch = std::string("( filesrc location=\"") + quoted +
                               "\" ! qtdemux ! h264parse ! valve name=gate ! "
                               "rtph264pay name=pay0 pt=96 config-interval=1 )";
    g_free(quoted);
    gst_rtsp_mount_points_add_factory(mounts, "/file", MakeFactory(launch, protocols));
  }
  g_object_unref(mounts);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rtsp_server: cannot listen on 127.0.0.1:%s\n", port.c_str());
    return 1;
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, nullptr);
  g_unix_signal_add(SIGINT, OnSignal, nullptr);

  std::printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
  g_main_loop_run(g_server.loop);

  g_io_channel_unref(in);
  for (GstElement* gate : g_server.gates) gst_object_unref(gate);
  g_object_unref(server);
  g_main_loop_unref(g_server.loop);
  return 0;
}
