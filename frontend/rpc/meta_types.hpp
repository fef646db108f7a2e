#pragma once
// Every value that travels in a QVariant, a queued invocation or a signal, declared to Qt's
// meta-type system under its qualified name. Types register on first use. Qt 6.4 cannot move a
// value into a QVariant: QVariant::fromValue copies.

#include <QMetaType>
#include <optional>

#include "cli.pb.h"
#include "rpc/peer_equality.hpp"
#include "rpc/send_arguments.hpp"
#include "rpc/ta_error.hpp"
#include "vocabulary.pb.h"

Q_DECLARE_METATYPE(tavirin::rpc::TaError)
Q_DECLARE_METATYPE(tavirin::data::SendArguments)
Q_DECLARE_METATYPE(voc::Message)
Q_DECLARE_METATYPE(voc::Peer)
Q_DECLARE_METATYPE(std::optional<voc::Message>)
Q_DECLARE_METATYPE(voc::Bool)
Q_DECLARE_METATYPE(voc::None)
Q_DECLARE_METATYPE(cli::NameRep)
Q_DECLARE_METATYPE(cli::NetworkInterfaceRep)
Q_DECLARE_METATYPE(cli::NetworkInterfacesRep)
Q_DECLARE_METATYPE(cli::PeersRep)
Q_DECLARE_METATYPE(cli::ChatRep)
Q_DECLARE_METATYPE(cli::PauseFileRep)
Q_DECLARE_METATYPE(cli::ResumeFileRep)
Q_DECLARE_METATYPE(cli::RemoveFileRep)
Q_DECLARE_METATYPE(cli::SendFileRep)
Q_DECLARE_METATYPE(cli::SendTextRep)
Q_DECLARE_METATYPE(cli::FaqRep)
Q_DECLARE_METATYPE(cli::SetNetworkInterfaceRep)
Q_DECLARE_METATYPE(cli::DownloadsDirRep)
