namespace calderix::daemon {}
