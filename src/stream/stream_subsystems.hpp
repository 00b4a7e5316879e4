#pragma once
// The subsystems of the stream service, in start-up order: the core ones of service/ and the
// later ones (gift catalog, gallery, notices, cloud sync), each from its own folder. This list is
// the one place that names them all, so the subsystems never link each other.
#include <vector>

#include "service/context.hpp"

namespace fragtide::stream {

const std::vector<service::Subsystem>& stream_subsystems();

}  // namespace fragtide::stream
