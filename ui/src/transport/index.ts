export { invoke, subscribeLive, setTransport, createDesktopTransport, inShell } from "./transport";
export type { Transport, LiveItem, LiveHandler, Unsubscribe } from "./transport";
export { normaliseError, errorMessage, errorCode, errorRole } from "./errors";
export type { InterfaceError } from "./errors";
export {
  isDesktopOnly,
  DESKTOP_ONLY_COMMANDS,
  restartApp,
  openUrl,
  pickFolder,
  appVersion,
  convertFileSrc,
  chooseProjectFolder,
} from "./platform";
export type { PromptDialog, PromptRequest } from "./platform";
export { commands, COMMAND_NAMES, commandKeys } from "./commands";
export type { CommandName, CommandArgs, CommandReply, ModelBinding, AnalyticsWindow } from "./commands";
export type {
  KnownLiveItem,
  LiveItemType,
  ChatTurn,
  SessionSummary,
  ProjectRecord,
  PauseState,
  PauseTarget,
  DesignNode,
  UserQuestion,
  EscalationEntry,
} from "./live";
