# Settings of the build. Each is a cache variable with a neutral default and can be
# overridden at run time by the environment variable NIMBRA_<NAME>.
set(NIMBRA_AUTH_BASE_URL "https://auth.nimbra.invalid" CACHE STRING "Authentication endpoint base")
set(NIMBRA_WEBSITE_URL "https://nimbra.invalid" CACHE STRING "Website")
set(NIMBRA_SUPPORT_CHAT_URL "https://chat.nimbra.invalid" CACHE STRING "Support chat link")
set(NIMBRA_SECURITY_API_BASE_URL "https://security.nimbra.invalid" CACHE STRING "Security web service base")
set(NIMBRA_PRIVACY_POLICY_URL "https://nimbra.invalid/privacy" CACHE STRING "Privacy policy page")
# Empty: the feedback e-mail opens without a recipient and the user fills it in.
set(NIMBRA_SUPPORT_EMAIL "" CACHE STRING "Support e-mail address of the feedback e-mail")
set(NIMBRA_ANALYTICS_MEASUREMENT_ID "" CACHE STRING "Analytics measurement identifier (empty: analytics off)")
set(NIMBRA_ANALYTICS_PROJECT_ID "" CACHE STRING "Analytics project identifier")
set(NIMBRA_ANALYTICS_ENDPOINT "https://www.google-analytics.com/mp/collect" CACHE STRING "Analytics Measurement Protocol endpoint")
set(NIMBRA_ANALYTICS_API_SECRET "" CACHE STRING "Analytics Measurement Protocol API secret")
# The public code host that serves the weekly site-category bundle as a ZIP.
set(NIMBRA_SRS_DOWNLOAD_HOST "https://codeload.github.com" CACHE STRING "Rule-set download host")

set(NIMBRA_BUILD_SETTING_NAMES
  AUTH_BASE_URL WEBSITE_URL SUPPORT_CHAT_URL SECURITY_API_BASE_URL PRIVACY_POLICY_URL
  SUPPORT_EMAIL ANALYTICS_MEASUREMENT_ID ANALYTICS_PROJECT_ID ANALYTICS_ENDPOINT ANALYTICS_API_SECRET
  SRS_DOWNLOAD_HOST)

set(NIMBRA_BUILD_SETTINGS_TABLE "")
foreach(name IN LISTS NIMBRA_BUILD_SETTING_NAMES)
  string(APPEND NIMBRA_BUILD_SETTINGS_TABLE "    {\"${name}\", R\"nimbra(${NIMBRA_${name}})nimbra\"},\n")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings_table.h.in"
               "${CMAKE_BINARY_DIR}/generated/nimbra/build_settings_table.h" @ONLY)
