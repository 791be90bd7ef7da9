// The request packet of txpage across a transmission: the host may move the
// request into a new packet during SendFax (the old one is then the host's
// to free). Both roads of txpage, the queue's tries and the faxes sent at
// once, go on with a private copy of the packet as it was sent, so that the
// last-try flags and the document reach the archive and the mail; at the
// end the host's new packet gets the result back, never the try's pages.
#pragma once
#include <cstdlib>

#include "convert.h"
#include "host_interface.h"
#include "log.h"
#include "request_packet.h"

// Puts an SFF document into the packet for the time of a try and gives the
// client's document back afterwards.
class PacketDocument {
 public:
  explicit PacketDocument(RequestPacket* p) : p_(p), data_(p->ContentData), size_(p->ContentSize) {}
  ~PacketDocument() {
    p_->ContentData = data_;
    p_->ContentSize = size_;
    FaxSendDocumentFree(&sff_);
  }
  PacketDocument(const PacketDocument&) = delete;
  PacketDocument& operator=(const PacketDocument&) = delete;
  // Takes the document over (*sff is cleared).
  void Take(FaxSendDocument* sff) {
    FaxSendDocumentFree(&sff_);
    sff_ = *sff;
    *sff = FaxSendDocument{};
    p_->ContentData = sff_.data;
    p_->ContentSize = sff_.size;
  }
  // The packet that gets the client's document back at the end.
  void Follow(RequestPacket* p) { p_ = p; }

 private:
  RequestPacket* p_;
  void* data_;
  uint32_t size_;
  FaxSendDocument sff_{};
};

// Made right after SendFax with the packet as it was sent: when the host
// moved the request, p and ctx->Request point at the private copy until the
// end of the scope, which hands the result (status, progress, options, try
// count) to the host's new packet and points ctx->Request at it.
class RequestMove {
 public:
  RequestMove(DialogContext* ctx, RequestPacket*& p, const RequestPacket& asSent, PacketDocument* document)
      : ctx_(ctx), document_(document) {
    if (ctx->Request == p || !ctx->Request) return;
    Log(" warning: jobwire data pointer changed (%p -> %p)", static_cast<void*>(p),
        static_cast<void*>(ctx->Request));
    host_ = ctx->Request;
    copy_ = asSent;
    copy_.ProgressCount = host_->ProgressCount;
    if (document_) document_->Follow(&copy_);
    ctx->Request = &copy_;
    p = &copy_;
  }
  ~RequestMove() {
    if (!host_) return;
    host_->Status = copy_.Status;
    host_->ProgressCount = copy_.ProgressCount;
    host_->Options = copy_.Options;
    host_->RepeatCount = copy_.RepeatCount;
    if (document_) document_->Follow(host_);
    ctx_->Request = host_;
  }
  RequestMove(const RequestMove&) = delete;
  RequestMove& operator=(const RequestMove&) = delete;

 private:
  DialogContext* ctx_;
  PacketDocument* document_;
  RequestPacket* host_ = nullptr;
  RequestPacket copy_{};
};
