#pragma once
// The interfaces through which the stream service reaches the subsystems built around it (gift
// catalog, notices, cloud sync, snapshot members, receivers). Each single seam starts as a
// do-nothing default, so the service never calls a maybe-empty function; a subsystem installs its
// own implementation while the service is being set up. The snapshot members are a list instead:
// every subsystem that adds members to the creator's snapshot adds its own extension to it.
#include <vector>

#include "service/seams/cloud_sync.hpp"
#include "service/seams/gift_catalog_view.hpp"
#include "service/seams/notice_sink.hpp"
#include "service/seams/receiver_link.hpp"
#include "service/seams/snapshot_extension.hpp"

namespace fragtide::service {

class Seams {
 public:
  // Never null. The defaults keep no state, so one shared instance of each serves every service.
  GiftCatalogView& catalog() const { return *catalog_; }
  NoticeSink& notices() const { return *notices_; }
  CloudSync& cloud() const { return *cloud_; }
  ReceiverLink& receivers() const { return *receivers_; }
  // In the order they were added; empty while no subsystem adds snapshot members.
  const std::vector<SnapshotExtension*>& snapshot_extensions() const { return snapshot_extensions_; }

  // Installation happens during set-up, before the server starts serving: nothing guards these
  // pointers or the list against a concurrent reader, and serving only reads them. The installed
  // or added object must outlive serving.
  void install_catalog(GiftCatalogView& catalog) { catalog_ = &catalog; }
  void install_notices(NoticeSink& notices) { notices_ = &notices; }
  void install_cloud(CloudSync& cloud) { cloud_ = &cloud; }
  void install_receivers(ReceiverLink& receivers) { receivers_ = &receivers; }
  void add_snapshot_extension(SnapshotExtension& extension) { snapshot_extensions_.push_back(&extension); }

 private:
  template <class Interface>
  static Interface& nothing() {
    static Interface instance;
    return instance;
  }

  GiftCatalogView* catalog_ = &nothing<GiftCatalogView>();
  NoticeSink* notices_ = &nothing<NoticeSink>();
  CloudSync* cloud_ = &nothing<CloudSync>();
  ReceiverLink* receivers_ = &nothing<ReceiverLink>();
  std::vector<SnapshotExtension*> snapshot_extensions_;
};

}  // namespace fragtide::service
