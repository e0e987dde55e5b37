// The tracing schemas: registered names and extensions, defaults, and the
// wire forms that readers outside the process rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/internal/caskel_log_entry.pb.h"
#include "perftools/tracing/proto/channel_id.pb.h"
#include "perftools/tracing/proto/local_trace_record.pb.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "perftools/tracing/proto/rpc_traced_request.pb.h"
#include "perftools/tracing/proto/source_location.pb.h"
#include "perftools/tracing/proto/span_link.pb.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "perftools/tracing/proto/tracecontext.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "testing/wire.h"

namespace {

using google::protobuf::DescriptorPool;
using namespace perftools::tracing;  // NOLINT: schema names only
using ChannelValues = perftools::tracing::channels::ChannelIDValues;

using zb::testutil::Hex;
using zb::testutil::Wire;

// Looks everything up by name in the generated pool, so a renamed, dropped or unlinked schema
// fails here and not in a reader that resolves types at run time.
TEST(TraceSchemas, FilesNamesAndExtensionsAreRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* path :
       {"perftools/tracing/proto/tracerecord.proto", "perftools/tracing/proto/span_link.proto",
        "perftools/tracing/proto/source_location.proto", "perftools/tracing/proto/channel_id.proto",
        "perftools/tracing/proto/rpc_traced_request.proto",
        "perftools/tracing/proto/tracecontext.proto",
        "perftools/tracing/proto/rpc_trace_info.proto",
        "perftools/tracing/proto/local_trace_record.proto",
        "perftools/tracing/proto/trace_log_entry_metadata.proto",
        "perftools/tracing/proto/traceconfig.proto",
        "perftools/tracing/internal/caskel_log_entry.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  for (const char* name : {"TraceRecord",
                           "TraceRecord.ChannelEntry",
                           "TraceRecord.ChannelEntry.AnnotationEntry",
                           "TraceRecord.ChannelEntry.AnnotationEntry.SymbolizedStackFrame",
                           "EncryptedAnnotationPlaceholder",
                           "perftools.tracing.ChildSpanLink",
                           "perftools.tracing.ParentSpanLink",
                           "perftools.tracing.SourceLocation",
                           "perftools.tracing.channels.ChannelIDValues",
                           "perftools.tracing.RPCTracedRequest",
                           "perftools.tracing.TraceContextProto",
                           "perftools.tracing.RPCFlags",
                           "perftools.tracing.RPCClientRequestInfo",
                           "perftools.tracing.RPCServerProcessingInfo",
                           "perftools.tracing.RPCClientResponseInfo",
                           "perftools.tracing.RPCServerRequestInfo",
                           "perftools.tracing.RPCServerResponseInfo",
                           "perftools.tracing.RPCStreamingResponseInfo",
                           "perftools.tracing.LocalTraceRecord",
                           "perftools.tracing.TraceLogEntryMetadata",
                           "perftools.tracing.TraceConfig",
                           "perftools.tracing.CaskelLogEntry"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  for (const char* name :
       {"TraceRecord.SpanType", "TraceRecord.SpanIdVersion", "TraceRecord.ChannelIdsLegacy",
        "perftools.tracing.TraceSystem", "perftools.tracing.channels.ChannelIDValues.Values",
        "perftools.tracing.RPCFlags.Flags"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  // The extensions below all extend this one message, so each number must be unique within it; the
  // number is also the type id written on the wire.
  const auto* ms = proto2::bridge::MessageSet::descriptor();
  struct Ext {
    const char* name;
    int number;
  };
  for (Ext e : {Ext{"TraceRecord.message_set_extension", 6076542},
                Ext{"EncryptedAnnotationPlaceholder.message_set_extension", 444581584},
                Ext{"perftools.tracing.ChildSpanLink.message_set_extension", 13616823},
                Ext{"perftools.tracing.ParentSpanLink.message_set_extension", 13768969},
                Ext{"perftools.tracing.LocalTraceRecord.message_set_extension", 14610079},
                Ext{"perftools.tracing.RPCClientRequestInfo.message_set_extension", 6120541},
                Ext{"perftools.tracing.RPCClientResponseInfo.message_set_extension", 6128373},
                Ext{"perftools.tracing.RPCServerRequestInfo.message_set_extension", 6131050},
                Ext{"perftools.tracing.RPCServerResponseInfo.message_set_extension", 6145233},
                Ext{"perftools.tracing.RPCStreamingResponseInfo.message_set_extension", 6815927},
                Ext{"perftools.tracing.TraceLogEntryMetadata.message_set_extension", 6173117}}) {
    // The lookup goes by name and then back by number. Both must give the same descriptor, which
    // shows that no other extension answers to that number.
    const auto* f = pool->FindExtensionByName(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->number(), e.number) << e.name;
    EXPECT_EQ(f->containing_type(), ms);
    EXPECT_EQ(pool->FindExtensionByNumber(ms, e.number), f);
  }
  const auto* tr = TraceRecord::descriptor();
  // A group is framed by start and end tags instead of a length; the byte strings in the next test
  // depend on that.
  EXPECT_EQ(tr->FindFieldByName("channelentry")->type(),
            google::protobuf::FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(tr->FindFieldByName("plinket_name_with_package")->json_name(),
            "plinketNameWithPackage");
  // Deprecated fields are still written: Finish sets this one by reflection, and
  // ToTraceContextProto sets the two below with the compiler warning turned off.
  EXPECT_TRUE(tr->FindFieldByName("sampling_probability")->options().deprecated());
  for (const char* name : {"parent_span_id", "inverse_sampling_probability"}) {
    EXPECT_TRUE(TraceContextProto::descriptor()->FindFieldByName(name)->options().deprecated())
        << name;
  }
  // The end of a reserved range is exclusive in the descriptor, so 3 to 9 covers field numbers 3
  // through 8.
  ASSERT_EQ(tr->reserved_range_count(), 1);
  EXPECT_EQ(tr->reserved_range(0)->start, 3);
  EXPECT_EQ(tr->reserved_range(0)->end, 9);
  EXPECT_TRUE(ParentSpanLink::descriptor()->IsReservedName("parent_owner"));
}

// Pins defaults, then the exact bytes of a record, alone and inside a MessageSet, and last what
// happens when required fields are missing.
TEST(TraceSchemas, TraceRecordDefaultsAndGroupEncoding) {
  TraceRecord r;
  // The getter gives the default though nothing is set; the has check beside it shows that a
  // reader can still tell a default from a written 1.
  EXPECT_EQ(r.trace_mask(), 1);
  EXPECT_FALSE(r.has_trace_mask());
  const auto* period = TraceRecord::descriptor()->FindFieldByName("trace_period");
  EXPECT_EQ(r.GetReflection()->GetDouble(r, period), 1024.0);
  EXPECT_FALSE(r.GetReflection()->HasField(r, period));
  EXPECT_EQ(r.span_type(), TraceRecord::SPAN_UNKNOWN);

  r.set_rpc_id(1);
  r.set_global_id(2);
  // 09 is field 1 and 11 is field 2, both fixed 64-bit values with the low byte first.
  EXPECT_EQ(Hex(Wire(r)), "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00");  // no group
  auto* ce = r.add_channelentry();
  ce->set_channel_id(4);
  auto* ae = ce->add_annotationentry();
  // Setting 0 explicitly makes the field present, so its eight zero bytes do appear in the
  // encoding below.
  ae->set_timestamp(0);
  ae->set_int32_value(7);
  // A tag is the field number times 8 plus the wire type. The outer group is field 9, so it opens
  // with 9*8+3 = 75 (4b) and closes with 4c; the inner one is field 11, 5b and 5c. The tag of
  // int32_value is 21*8 = 168, which needs two bytes, a8 01.
  EXPECT_EQ(Hex(Wire(r)),
            "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 "
            "4b 55 04 00 00 00 5b 61 00 00 00 00 00 00 00 00 a8 01 07 5c 4c");

  // A MessageSet item with the record's type id and the record's bytes.
  proto2::bridge::MessageSet set;
  *set.MutableExtension(TraceRecord::message_set_extension) = r;
  // The type id is a varint with its low seven bits first: fe f0 f2 02 gives 126 + 112*128 +
  // 114*16384 + 2*2097152 = 6076542, the number span.cc uses to find the extension.
  const std::string item = Wire(set);
  const std::string body = Wire(r);
  // item group (0b), type id 6076542 (10 fe f0 f2 02), message (1a len ...), end (0c)
  EXPECT_EQ(Hex(item.substr(0, 6)), "0b 10 fe f0 f2 02");
  // Counted back from the end, where one closing byte follows the body, so the check does not
  // depend on how many bytes the length in front takes.
  EXPECT_EQ(item.substr(item.size() - 1 - body.size(), body.size()), body);
  EXPECT_EQ(Hex(item.substr(item.size() - 1)), "0c");

  // Two required fields are missing at different depths: global_id in the record and channel_id in
  // the added entry. The error has to name both and not stop at the first.
  TraceRecord incomplete;
  incomplete.set_rpc_id(1);
  incomplete.add_channelentry();
  auto bad = zb::prototext::Marshal(incomplete);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("global_id"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("channel_id"), std::string::npos) << bad.error().message();

  // A number with a name prints as the name; 12 has none in this enum and prints as digits instead
  // of failing.
  EXPECT_EQ(zb::prototext::EnumString(TraceRecord::ChannelIdsLegacy_descriptor(), 1073741824),
            "LEGACY_CHANNEL");
  EXPECT_EQ(zb::prototext::EnumString(TraceRecord::ChannelIdsLegacy_descriptor(), 12), "12");
}

// One short check for each remaining schema, mostly of defaults and of input that must be refused
// or kept as unknown.
TEST(TraceSchemas, SmallRecordsAndEnums) {
  const auto* values = ChannelValues::Values_descriptor();
  // 0 and 127 each carry two names. Printing must choose TEXT_CHANNEL and COLLECTOR_CHANNEL, while
  // the RESERVED names checked below can still be looked up.
  EXPECT_EQ(zb::prototext::EnumString(values, 0), "TEXT_CHANNEL");
  EXPECT_EQ(zb::prototext::EnumString(values, 127), "COLLECTOR_CHANNEL");
  EXPECT_EQ(zb::prototext::EnumString(values, 1073741824), "LEGACY_CHANNEL");
  EXPECT_EQ(values->FindValueByName("RESERVED_MAX")->number(), 127);
  EXPECT_EQ(values->FindValueByName("RESERVED_MIN")->number(), 0);
  // The flags are bits, but 3, which is 1 and 2 together, has no name of its own, so it prints as
  // a number and is not split into two names.
  EXPECT_EQ(zb::prototext::EnumString(RPCFlags::Flags_descriptor(), 3), "3");
  EXPECT_EQ(zb::prototext::EnumString(RPCFlags::Flags_descriptor(), 2), "DUPLICATE_SUPPRESSION");

  // These getters are read on fresh messages, so a changed default would alter what readers see
  // for senders that leave the field out.
  EXPECT_EQ(RPCClientRequestInfo().flags(), 1);
  EXPECT_EQ(RPCServerResponseInfo().flags(), 1);
  EXPECT_EQ(RPCClientResponseInfo().rcvd_traffic_class(), 0);
  EXPECT_EQ(TraceContextProto().initiator_id(), 0u);
  EXPECT_EQ(ChildSpanLink().child_trace_system(), ORVEL);
  EXPECT_EQ(TraceConfig().log_basename(), "traces");

  // Streaming responses number their sizes the other way round.
  RPCStreamingResponseInfo sr;
  sr.set_size_bytes_app(10);
  sr.set_size_bytes_wire(20);
  RPCClientResponseInfo misread;
  ASSERT_FALSE(zb::prototext::Unmarshal(Wire(sr), &misread));
  // The 10 was written as the app size and is read back as the wire size. Parsing succeeds all the
  // same, so nothing but the message type tells a reader which is which.
  EXPECT_EQ(misread.size_bytes_wire(), 10);

  // A parent id of 0 still travels; a zero probability does not.
  RPCTracedRequest tr;
  tr.set_parent_span_id(0);
  tr.set_initiator_id(5);
  // 09 with eight zero bytes is the explicitly set parent id; 18 is field 3 as a varint (3*8 =
  // 24), holding 5.
  EXPECT_EQ(Hex(Wire(tr)), "09 00 00 00 00 00 00 00 00 18 05");

  // An unknown trace system stays unknown rather than being misread.
  ChildSpanLink link;
  // Two fixed 64-bit ids of nine bytes each, then 28 07, which is field 5 with the value 7: 20
  // bytes in all. The length is passed because the zero bytes would end a plain C string early.
  ASSERT_FALSE(zb::prototext::Unmarshal(
      std::string("\x09\x01\0\0\0\0\0\0\0\x11\x02\0\0\0\0\0\0\0\x28\x07", 20), &link));
  EXPECT_FALSE(link.has_child_trace_system());
  // The value 7 is kept among the unknown fields, so the getter falls back to its default while
  // the number itself is not lost.
  EXPECT_EQ(link.GetReflection()->GetUnknownFields(link).field_count(), 1);
  EXPECT_FALSE(zb::prototext::Marshal(ParentSpanLink()).ok());

  SourceLocation loc;
  loc.set_name("a.cc");
  loc.set_hash(99);
  // Name and hash share one slot, so setting the hash drops the name: the bytes hold field 2 with
  // 99 (hex 63) and no trace of "a.cc".
  EXPECT_EQ(loc.path_case(), SourceLocation::kHash);
  EXPECT_EQ(Hex(Wire(loc)), "11 63 00 00 00 00 00 00 00");  // line 0 not encoded

  // Trace contexts: the three required fields suffice; a high half is read
  // and left alone.
  TraceContextProto tc;
  // Nine bytes for each of two ids and five for the mask make 23; 1d is field 3 as a fixed 32-bit
  // value.
  ASSERT_FALSE(zb::prototext::Unmarshal(
      std::string("\x09\x01\0\0\0\0\0\0\0\x11\x02\0\0\0\0\0\0\0\x1d\x03\0\0\0", 23), &tc));
  EXPECT_EQ(tc.trace_mask(), 3u);
  tc.set_trace_id_hi(8);
  TraceContextProto back;
  ASSERT_FALSE(zb::prototext::Unmarshal(Wire(tc), &back));
  // Reading a context with a high half must leave the low half as it was; 8 in one does not
  // disturb 1 in the other.
  EXPECT_EQ(back.trace_id(), 1u);
  // The trace id alone is refused, as the other two required fields are missing.
  EXPECT_FALSE(zb::prototext::Unmarshal(std::string("\x09\x01\0\0\0\0\0\0\0", 9), &back).ok());

  EXPECT_FALSE(zb::prototext::Marshal(LocalTraceRecord()).ok());
  EXPECT_FALSE(zb::prototext::Marshal(RPCStreamingResponseInfo()).ok());
}

}  // namespace
