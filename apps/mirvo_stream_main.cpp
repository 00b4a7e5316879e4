// mirvo-stream: the creator's desktop program (the stream service with its dashboard window).
#include "desktop/stream_launcher/stream_launcher.hpp"

int main() { return fragtide::desktop::run_stream_launcher(); }
