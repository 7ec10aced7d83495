#pragma once

#include "core/bloc/bloc_factory.h"
#include "features/app/app_bloc.h"
#include "features/auth/activation_bloc.h"
#include "features/auth/code_entry_bloc.h"
#include "features/home/home_bloc.h"
#include "features/servers/servers_bloc.h"
#include "features/splash/splash_bloc.h"
#include "features/user_feedback/feedback_bloc.h"

#include <QString>

namespace nimbra {

// The controllers of the root view and its screens, each made anew when its view opens.
// The composition root fills these from its registry (di/screen_dependencies.h).
struct ControllerFactories {
    // The root view's controller, with the start-up theme the view resolved.
    BlocFactory<AppBloc, AppBlocInputs> app;
    BlocFactory<SplashBloc> splash;
    // The clipboard reader is the view's: the controller only asks it for text.
    BlocFactory<CodeEntryBloc, CodeEntryBloc::ClipboardReader> codeEntry;
    // The access code the activation screen was opened with.
    BlocFactory<ActivationBloc, QString> activation;
    BlocFactory<HomeBloc> home;
    BlocFactory<ServersBloc> servers;
    // The link opener is the view's URL launcher.
    BlocFactory<FeedbackBloc, FeedbackBloc::LinkOpener> feedback;
};

}  // namespace nimbra
