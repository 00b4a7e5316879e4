#pragma once
// The interfaces through which the stream service reaches the subsystems built around it (gift
// catalog, notices, cloud sync, snapshot members, receivers). Each starts as a do-nothing
// default, so the service never calls a maybe-empty function; a subsystem installs its own
// implementation while the service is being set up.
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
  SnapshotExtension& snapshot() const { return *snapshot_; }
  ReceiverLink& receivers() const { return *receivers_; }

  // Installation happens during set-up, before the server starts serving: nothing guards these
  // pointers against a concurrent reader. The installed object must outlive serving.
  void install_catalog(GiftCatalogView& catalog) { catalog_ = &catalog; }
  void install_notices(NoticeSink& notices) { notices_ = &notices; }
  void install_cloud(CloudSync& cloud) { cloud_ = &cloud; }
  void install_snapshot(SnapshotExtension& snapshot) { snapshot_ = &snapshot; }
  void install_receivers(ReceiverLink& receivers) { receivers_ = &receivers; }

 private:
  template <class Interface>
  static Interface& nothing() {
    static Interface instance;
    return instance;
  }

  GiftCatalogView* catalog_ = &nothing<GiftCatalogView>();
  NoticeSink* notices_ = &nothing<NoticeSink>();
  CloudSync* cloud_ = &nothing<CloudSync>();
  SnapshotExtension* snapshot_ = &nothing<SnapshotExtension>();
  ReceiverLink* receivers_ = &nothing<ReceiverLink>();
};

}  // namespace fragtide::service
