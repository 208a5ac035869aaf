// How the server's replies are read: a JSON array of arrays of objects, each object holding its
// rows under "items". The rows of all objects, outer array first, form the command's result.
// Only the client's step files include this header.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/types.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace IBMStorageProtectV8122 {

inline auto JsonFields(json::Tag<TimestampColumn>) {
  return std::make_tuple(json::Field("type", &TimestampColumn::Type),
                         json::Field("secs", &TimestampColumn::Secs),
                         json::Field("tzo", &TimestampColumn::Tzo));
}

inline auto JsonFields(json::Tag<policyItem>) {
  return std::make_tuple(json::Field("DOMAIN_NAME", &policyItem::DomainName),
                         json::Field("SCHEDULE_NAME", &policyItem::ScheduleName),
                         json::Field("NODE_NAME", &policyItem::NodeName),
                         json::Field("TCP_NAME", &policyItem::TcpName));
}

inline auto JsonFields(json::Tag<jobSessionItem>) {
  using R = jobSessionItem;
  return std::make_tuple(
      json::Field("DOMAIN_NAME", &R::DomainName), json::Field("SCHEDULE_NAME", &R::ScheduleName),
      json::Field("NODE_NAME", &R::NodeName), json::Field("TCP_NAME", &R::TcpName),
      json::Field("STATUS", &R::Status), json::Field("START_TIME", &R::StartTime),
      json::Field("END_TIME", &R::EndTime), json::Field("SIZE", &R::Size),
      json::Field("SESSION_ID", &R::SessionId), json::Field("ACTION", &R::Action),
      json::Field("TYPE", &R::Type), json::Field("SEVERITY", &R::Severity),
      json::Field("LOG_DATE", &R::LogDate), json::Field("LOG_MESSAGE", &R::LogMessage),
      json::Field("ACTIVITY_DETAILS", &R::ActivityDetails),
      json::Field("ACTIVITY_TYPE", &R::ActivityType),
      json::Field("DAR", &R::DomainArchiveRetention), json::Field("DBR", &R::DomainBackupRetention),
      json::Field("RETONLY", &R::Retonly), json::Field("DEFAULT_RETONLY", &R::DefaultRetonly),
      json::Field("ADDRESS", &R::Address), json::Field("SUB_ENTITY", &R::SubEntity));
}

inline auto JsonFields(json::Tag<restoreItem>) {
  using R = restoreItem;
  return std::make_tuple(
      json::Field("SESSION_ID", &R::SessionId), json::Field("DOMAIN_NAME", &R::DomainName),
      json::Field("NODE_NAME", &R::NodeName), json::Field("TCP_NAME", &R::TcpName),
      json::Field("START_TIME", &R::StartTime), json::Field("END_TIME", &R::EndTime),
      json::Field("STATUS", &R::Status), json::Field("BYTES", &R::Bytes),
      json::Field("FAILED", &R::Failed));
}

inline auto JsonFields(json::Tag<JobSessionLog>) {
  return std::make_tuple(json::Field("DATE_TIME", &JobSessionLog::DateTime),
                         json::Field("MESSAGE", &JobSessionLog::Message));
}

inline auto JsonFields(json::Tag<JobSessionRetention>) {
  return std::make_tuple(json::Field("RETONLY", &JobSessionRetention::Retonly),
                         json::Field("DEFAULT_RETONLY", &JobSessionRetention::DefaultRetonly));
}

// One object of a reply: its rows.
template <class Row>
struct itemsResponse {
  std::vector<Row> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &itemsResponse::Items));
  }
};

using policyResponse = itemsResponse<policyItem>;
using jobSessionResponse = itemsResponse<jobSessionItem>;
using restoreResponse = itemsResponse<restoreItem>;
using JobSessionLogResponse = itemsResponse<JobSessionLog>;
using retentionResponse = itemsResponse<JobSessionRetention>;

// A whole reply, both levels of arrays.
template <class Row>
using Reply = std::vector<std::vector<itemsResponse<Row>>>;

template <class Row>
utils::Result<Reply<Row>> ParseReply(std::string_view body) {
  return json::Unmarshal<Reply<Row>>(body);
}

// The rows of every object of a reply, in order.
template <class Row>
utils::Result<std::vector<Row>> ParseRows(std::string_view body) {
  auto reply = ParseReply<Row>(body);
  if (!reply) return utils::Fail(reply.error());
  std::vector<Row> rows;
  for (auto& objects : *reply) {
    for (auto& object : objects) {
      for (auto& row : object.Items) rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace IBMStorageProtectV8122
